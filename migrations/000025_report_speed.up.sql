-- The visit report counts a period's visits less those of deleted patients;
-- deleted patients are few, so the anti-join reads them from this index.
CREATE INDEX IF NOT EXISTS idx_patients_deleted ON patients (id) WHERE deleted_at IS NOT NULL;
