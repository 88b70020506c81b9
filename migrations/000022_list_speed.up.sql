-- What keeps the patient register and the audit trail quick at a million
-- patients and millions of audit entries.

-- The patient search matches a fragment anywhere in five columns: each gets
-- a trigram index, so the match is an index union instead of a scan.
CREATE INDEX IF NOT EXISTS idx_patients_nik_trgm ON patients USING gin (nik gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_patients_mrn_trgm ON patients USING gin (medical_record_number gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_patients_bpjs_trgm ON patients USING gin (bpjs_number gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_patients_phone_trgm ON patients USING gin (phone gin_trgm_ops);

-- Deep pages of the register: the page's ids come from this index alone
-- (created_at with id as the tie-break, either direction), then the rows.
CREATE INDEX IF NOT EXISTS idx_patients_live_created_id ON patients (puskesmas_id, created_at, id)
    WHERE deleted_at IS NULL;
DROP INDEX IF EXISTS idx_patients_puskesmas_created;

-- The number of living patients of each health centre, kept by the triggers
-- below in the transaction that changes a patient: the unfiltered list's
-- exact total without counting a million rows.
CREATE TABLE IF NOT EXISTS patient_counts (
    puskesmas_id uuid PRIMARY KEY,
    live         bigint NOT NULL DEFAULT 0
);

CREATE OR REPLACE FUNCTION patient_counts_apply(centre uuid, delta bigint) RETURNS void AS $$
BEGIN
    IF centre IS NULL OR delta = 0 THEN
        RETURN;
    END IF;
    INSERT INTO patient_counts (puskesmas_id, live) VALUES (centre, delta)
    ON CONFLICT (puskesmas_id) DO UPDATE SET live = patient_counts.live + EXCLUDED.live;
END;
$$ LANGUAGE plpgsql;

-- Statement-level, over the transition tables: a bulk insert or update costs
-- one counter update per health centre, not one per row.
CREATE OR REPLACE FUNCTION patient_counts_on_insert() RETURNS trigger AS $$
BEGIN
    PERFORM patient_counts_apply(c.puskesmas_id, c.n)
    FROM (SELECT puskesmas_id, count(*) AS n FROM new_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_counts_on_delete() RETURNS trigger AS $$
BEGIN
    PERFORM patient_counts_apply(c.puskesmas_id, -c.n)
    FROM (SELECT puskesmas_id, count(*) AS n FROM old_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_counts_on_update() RETURNS trigger AS $$
BEGIN
    PERFORM patient_counts_apply(c.puskesmas_id, c.n)
    FROM (SELECT puskesmas_id, sum(d) AS n
          FROM (SELECT puskesmas_id, -1 AS d FROM old_rows WHERE deleted_at IS NULL
                UNION ALL
                SELECT puskesmas_id, 1 AS d FROM new_rows WHERE deleted_at IS NULL) x
          GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_counts_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM patient_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_patient_counts_insert ON patients;
CREATE TRIGGER trg_patient_counts_insert AFTER INSERT ON patients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_counts_on_insert();
DROP TRIGGER IF EXISTS trg_patient_counts_delete ON patients;
CREATE TRIGGER trg_patient_counts_delete AFTER DELETE ON patients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_counts_on_delete();
DROP TRIGGER IF EXISTS trg_patient_counts_update ON patients;
CREATE TRIGGER trg_patient_counts_update AFTER UPDATE ON patients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION patient_counts_on_update();
DROP TRIGGER IF EXISTS trg_patient_counts_truncate ON patients;
CREATE TRIGGER trg_patient_counts_truncate AFTER TRUNCATE ON patients
    FOR EACH STATEMENT EXECUTE FUNCTION patient_counts_on_truncate();

INSERT INTO patient_counts (puskesmas_id, live)
SELECT puskesmas_id, count(*) FROM patients WHERE deleted_at IS NULL AND puskesmas_id IS NOT NULL
GROUP BY puskesmas_id
ON CONFLICT (puskesmas_id) DO UPDATE SET live = EXCLUDED.live;

-- The audit list filters by health centre and at most one of action, user
-- and resource type, newest first.
CREATE INDEX IF NOT EXISTS idx_audit_logs_puskesmas_action_created
    ON audit_logs (puskesmas_id, action, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_puskesmas_user_created
    ON audit_logs (puskesmas_id, user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_puskesmas_resource_created
    ON audit_logs (puskesmas_id, resource_type, created_at DESC);

-- Entries per health centre, in all and by action, user and resource type:
-- the exact totals of the unfiltered and singly filtered lists. The trail
-- is written by many writers at once, so the counts are kept as rows of
-- differences that writers only ever add (no row that every writer must
-- lock); a total is the sum of its key's rows, and now and then a writer
-- folds a key's rows into one. `dimension` is '' for all entries, else
-- 'action', 'user_id' or 'resource_type', with the value as text. The
-- centre '00000000-0000-0000-0000-000000000000' stands for entries without
-- one.
CREATE TABLE IF NOT EXISTS audit_log_counts (
    puskesmas_id uuid   NOT NULL,
    dimension    text   NOT NULL,
    value        text   NOT NULL,
    n            bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_counts_key ON audit_log_counts (puskesmas_id, dimension, value);

-- The counted keys of a set of audit rows.
CREATE OR REPLACE FUNCTION audit_log_count_keys(p_centre uuid, p_action text, p_user uuid, p_resource_type text)
RETURNS TABLE (centre uuid, dimension text, value text) AS $$
    SELECT COALESCE(p_centre, '00000000-0000-0000-0000-000000000000'::uuid), k.dimension, k.value
    FROM (VALUES ('', ''),
                 ('action', p_action),
                 ('user_id', COALESCE(p_user::text, '')),
                 ('resource_type', COALESCE(p_resource_type, ''))) AS k(dimension, value)
$$ LANGUAGE sql IMMUTABLE;

-- Folds the difference rows of the given keys into one row per key. Rows
-- that other writers add meanwhile are not seen, so stay as they are.
CREATE OR REPLACE FUNCTION audit_log_counts_fold(keys_centre uuid[], keys_dimension text[], keys_value text[])
RETURNS void AS $$
    WITH k AS (SELECT * FROM unnest(keys_centre, keys_dimension, keys_value) AS k(centre, dimension, value)),
    gone AS (
        DELETE FROM audit_log_counts c USING k
        WHERE c.puskesmas_id = k.centre AND c.dimension = k.dimension AND c.value = k.value
        RETURNING c.puskesmas_id, c.dimension, c.value, c.n)
    INSERT INTO audit_log_counts (puskesmas_id, dimension, value, n)
    SELECT puskesmas_id, dimension, value, sum(n) FROM gone GROUP BY puskesmas_id, dimension, value
$$ LANGUAGE sql;

CREATE OR REPLACE FUNCTION audit_log_counts_on_insert() RETURNS trigger AS $$
DECLARE
    centres uuid[];
    dimensions text[];
    vals text[];
BEGIN
    INSERT INTO audit_log_counts (puskesmas_id, dimension, value, n)
    SELECT k.centre, k.dimension, k.value, count(*)
    FROM new_rows r CROSS JOIN LATERAL audit_log_count_keys(r.puskesmas_id, r.action, r.user_id, r.resource_type) k
    GROUP BY k.centre, k.dimension, k.value;
    -- About one write in fifty folds the keys it touched, in one order of
    -- the keys for every writer.
    IF random() < 0.02 THEN
        SELECT array_agg(centre ORDER BY centre, dimension, value), array_agg(dimension ORDER BY centre, dimension, value),
               array_agg(value ORDER BY centre, dimension, value)
        INTO centres, dimensions, vals
        FROM (SELECT DISTINCT k.centre, k.dimension, k.value
              FROM new_rows r
              CROSS JOIN LATERAL audit_log_count_keys(r.puskesmas_id, r.action, r.user_id, r.resource_type) k) x;
        PERFORM audit_log_counts_fold(centres, dimensions, vals);
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION audit_log_counts_on_delete() RETURNS trigger AS $$
BEGIN
    INSERT INTO audit_log_counts (puskesmas_id, dimension, value, n)
    SELECT k.centre, k.dimension, k.value, -count(*)
    FROM old_rows r CROSS JOIN LATERAL audit_log_count_keys(r.puskesmas_id, r.action, r.user_id, r.resource_type) k
    GROUP BY k.centre, k.dimension, k.value;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION audit_log_counts_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM audit_log_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_audit_log_counts_insert ON audit_logs;
CREATE TRIGGER trg_audit_log_counts_insert AFTER INSERT ON audit_logs
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION audit_log_counts_on_insert();
DROP TRIGGER IF EXISTS trg_audit_log_counts_delete ON audit_logs;
CREATE TRIGGER trg_audit_log_counts_delete AFTER DELETE ON audit_logs
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION audit_log_counts_on_delete();
DROP TRIGGER IF EXISTS trg_audit_log_counts_truncate ON audit_logs;
CREATE TRIGGER trg_audit_log_counts_truncate AFTER TRUNCATE ON audit_logs
    FOR EACH STATEMENT EXECUTE FUNCTION audit_log_counts_on_truncate();

-- Rows already stored.
DELETE FROM audit_log_counts;
INSERT INTO audit_log_counts (puskesmas_id, dimension, value, n)
SELECT k.centre, k.dimension, k.value, count(*)
FROM audit_logs r CROSS JOIN LATERAL audit_log_count_keys(r.puskesmas_id, r.action, r.user_id, r.resource_type) k
GROUP BY k.centre, k.dimension, k.value;
