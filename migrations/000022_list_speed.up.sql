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

-- Entries per health centre, in all and by action, user and resource type,
-- kept by a trigger on the (insert-only) trail: the exact totals of the
-- unfiltered and singly filtered lists. `dimension` is '' for all entries,
-- else 'action', 'user_id' or 'resource_type', with the value as text.
-- The centre '00000000-0000-0000-0000-000000000000' stands for entries
-- without one.
CREATE TABLE IF NOT EXISTS audit_log_counts (
    puskesmas_id uuid   NOT NULL,
    dimension    text   NOT NULL,
    value        text   NOT NULL,
    n            bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, dimension, value)
);

CREATE OR REPLACE FUNCTION audit_log_counts_on_insert() RETURNS trigger AS $$
BEGIN
    -- One ordering of the keys for every writer, so concurrent batches take
    -- the counter rows' locks in the same order.
    INSERT INTO audit_log_counts AS c (puskesmas_id, dimension, value, n)
    SELECT centre, dimension, value, count(*)
    FROM (SELECT COALESCE(puskesmas_id, '00000000-0000-0000-0000-000000000000') AS centre, k.dimension, k.value
          FROM new_rows
          CROSS JOIN LATERAL (VALUES ('', ''),
                                     ('action', action),
                                     ('user_id', COALESCE(user_id::text, '')),
                                     ('resource_type', COALESCE(resource_type, ''))) AS k(dimension, value)) x
    GROUP BY centre, dimension, value
    ORDER BY centre, dimension, value
    ON CONFLICT (puskesmas_id, dimension, value) DO UPDATE SET n = c.n + EXCLUDED.n;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION audit_log_counts_on_delete() RETURNS trigger AS $$
BEGIN
    UPDATE audit_log_counts AS c SET n = c.n - d.n
    FROM (SELECT centre, dimension, value, count(*) AS n
          FROM (SELECT COALESCE(puskesmas_id, '00000000-0000-0000-0000-000000000000') AS centre, k.dimension, k.value
                FROM old_rows
                CROSS JOIN LATERAL (VALUES ('', ''),
                                           ('action', action),
                                           ('user_id', COALESCE(user_id::text, '')),
                                           ('resource_type', COALESCE(resource_type, ''))) AS k(dimension, value)) x
          GROUP BY centre, dimension, value) d
    WHERE c.puskesmas_id = d.centre AND c.dimension = d.dimension AND c.value = d.value;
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
SELECT centre, dimension, value, count(*)
FROM (SELECT COALESCE(puskesmas_id, '00000000-0000-0000-0000-000000000000') AS centre, k.dimension, k.value
      FROM audit_logs
      CROSS JOIN LATERAL (VALUES ('', ''),
                                 ('action', action),
                                 ('user_id', COALESCE(user_id::text, '')),
                                 ('resource_type', COALESCE(resource_type, ''))) AS k(dimension, value)) x
GROUP BY centre, dimension, value;
