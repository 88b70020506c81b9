-- What keeps the dashboard and the visit report quick at millions of visits
-- and diagnoses: counts per health centre and day, kept by statement-level
-- triggers in the transaction that changes the rows they count, and an
-- index in the visit report's order.
--
-- Each counter row is changed by INSERT ... ON CONFLICT DO UPDATE and so is
-- held until the writer commits. The keys are fine (one clinic on one day,
-- one code on one day). A clinic's day is split further over eight rows, one
-- per slot, the slot being the writing session's process id modulo 8:
-- registrations at one clinic, which hold their row from the visit's insert
-- through the queue's to the commit, rarely wait on each other, and one
-- session always writes the same row of a key. A figure is the sum over its
-- key's slots; a slot's row may go below zero (a visit counted by one
-- session, deleted by another). A diagnosis is written by a statement of its
-- own, which holds its code's row only while it commits, and the dashboard
-- sums a month of codes: those rows are not split. Each statement changes
-- its keys in one order
-- (no two writers wait on each other's rows crosswise), and a change that
-- leaves a key's figures as they were (a visit's amounts, notes or doctor)
-- touches no counter row. A row whose visits or diagnoses have all gone
-- stays, with zeros.

-- Visits per health centre, visit date and clinic (over the slots), and
-- those among them whose status is "waiting".
CREATE TABLE IF NOT EXISTS visit_day_counts (
    puskesmas_id uuid     NOT NULL,
    visit_date   date     NOT NULL,
    poli_id      uuid     NOT NULL,
    slot         smallint NOT NULL,
    visits       bigint   NOT NULL DEFAULT 0,
    waiting      bigint   NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, visit_date, poli_id, slot)
);

-- Diagnoses per health centre, date of their visit and ICD-10 code. A
-- diagnosis belongs to a visit through its medical record: its count moves
-- when the record moves to another visit or the visit to another day or
-- centre. Such moves and the writes of diagnoses are kept apart by row locks
-- on the medical records: a diagnosis written holds its record's row (key
-- share; an insert's foreign key check already does), a move takes the
-- moved records' rows for update, so one of them waits for the other's
-- commit and then counts what the other wrote.
CREATE TABLE IF NOT EXISTS diagnosis_day_counts (
    puskesmas_id uuid        NOT NULL,
    visit_date   date        NOT NULL,
    icd10_code   varchar(10) NOT NULL,
    n            bigint      NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, visit_date, icd10_code)
);

CREATE OR REPLACE FUNCTION visit_counts_on_write() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO visit_day_counts AS c (puskesmas_id, visit_date, poli_id, slot, visits, waiting)
        SELECT puskesmas_id, visit_date, poli_id, pg_backend_pid() % 8, count(*),
               count(*) FILTER (WHERE visit_status = 'waiting')
        FROM new_rows GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, visit_date, poli_id, slot)
        DO UPDATE SET visits = c.visits + EXCLUDED.visits, waiting = c.waiting + EXCLUDED.waiting;
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' THEN
        INSERT INTO visit_day_counts AS c (puskesmas_id, visit_date, poli_id, slot, visits, waiting)
        SELECT puskesmas_id, visit_date, poli_id, pg_backend_pid() % 8, -count(*),
               -count(*) FILTER (WHERE visit_status = 'waiting')
        FROM old_rows GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, visit_date, poli_id, slot)
        DO UPDATE SET visits = c.visits + EXCLUDED.visits, waiting = c.waiting + EXCLUDED.waiting;
        RETURN NULL;
    END IF;

    -- An update: each changed visit leaves its old key and joins its new one.
    INSERT INTO visit_day_counts AS c (puskesmas_id, visit_date, poli_id, slot, visits, waiting)
    SELECT puskesmas_id, visit_date, poli_id, pg_backend_pid() % 8, sum(d), sum(w)
    FROM (SELECT puskesmas_id, visit_date, poli_id, 1 AS d,
                 CASE WHEN visit_status = 'waiting' THEN 1 ELSE 0 END AS w
          FROM new_rows
          UNION ALL
          SELECT puskesmas_id, visit_date, poli_id, -1, CASE WHEN visit_status = 'waiting' THEN -1 ELSE 0 END
          FROM old_rows) x
    GROUP BY 1, 2, 3 HAVING sum(d) <> 0 OR sum(w) <> 0 ORDER BY 1, 2, 3
    ON CONFLICT (puskesmas_id, visit_date, poli_id, slot)
    DO UPDATE SET visits = c.visits + EXCLUDED.visits, waiting = c.waiting + EXCLUDED.waiting;

    -- The diagnoses of visits moved to another day or centre move with them.
    IF EXISTS (SELECT 1 FROM old_rows o JOIN new_rows n ON n.id = o.id
               WHERE n.puskesmas_id <> o.puskesmas_id OR n.visit_date <> o.visit_date) THEN
        PERFORM 1 FROM medical_records mr
        WHERE mr.visit_id IN (SELECT o.id FROM old_rows o JOIN new_rows n ON n.id = o.id
                              WHERE n.puskesmas_id <> o.puskesmas_id OR n.visit_date <> o.visit_date)
        ORDER BY mr.id FOR UPDATE;
        INSERT INTO diagnosis_day_counts AS c (puskesmas_id, visit_date, icd10_code, n)
        SELECT x.puskesmas_id, x.visit_date, x.icd10_code, sum(x.d)
        FROM (SELECT n.puskesmas_id, n.visit_date, g.icd10_code, 1 AS d
              FROM old_rows o JOIN new_rows n ON n.id = o.id
              JOIN medical_records mr ON mr.visit_id = n.id JOIN diagnoses g ON g.medical_record_id = mr.id
              WHERE n.puskesmas_id <> o.puskesmas_id OR n.visit_date <> o.visit_date
              UNION ALL
              SELECT o.puskesmas_id, o.visit_date, g.icd10_code, -1
              FROM old_rows o JOIN new_rows n ON n.id = o.id
              JOIN medical_records mr ON mr.visit_id = n.id JOIN diagnoses g ON g.medical_record_id = mr.id
              WHERE n.puskesmas_id <> o.puskesmas_id OR n.visit_date <> o.visit_date) x
        GROUP BY 1, 2, 3 HAVING sum(x.d) <> 0 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, visit_date, icd10_code) DO UPDATE SET n = c.n + EXCLUDED.n;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION visit_counts_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM visit_day_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION diagnosis_counts_on_write() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        -- The foreign key check holds the records' rows already.
        INSERT INTO diagnosis_day_counts AS c (puskesmas_id, visit_date, icd10_code, n)
        SELECT v.puskesmas_id, v.visit_date, r.icd10_code, count(*)
        FROM new_rows r JOIN medical_records mr ON mr.id = r.medical_record_id JOIN visits v ON v.id = mr.visit_id
        GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, visit_date, icd10_code) DO UPDATE SET n = c.n + EXCLUDED.n;
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' THEN
        PERFORM 1 FROM medical_records WHERE id IN (SELECT medical_record_id FROM old_rows) ORDER BY id FOR KEY SHARE;
        INSERT INTO diagnosis_day_counts AS c (puskesmas_id, visit_date, icd10_code, n)
        SELECT v.puskesmas_id, v.visit_date, r.icd10_code, -count(*)
        FROM old_rows r JOIN medical_records mr ON mr.id = r.medical_record_id JOIN visits v ON v.id = mr.visit_id
        GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, visit_date, icd10_code) DO UPDATE SET n = c.n + EXCLUDED.n;
        RETURN NULL;
    END IF;

    PERFORM 1 FROM medical_records
    WHERE id IN (SELECT medical_record_id FROM old_rows UNION SELECT medical_record_id FROM new_rows)
    ORDER BY id FOR KEY SHARE;
    INSERT INTO diagnosis_day_counts AS c (puskesmas_id, visit_date, icd10_code, n)
    SELECT v.puskesmas_id, v.visit_date, x.icd10_code, sum(x.d)
    FROM (SELECT medical_record_id, icd10_code, 1 AS d FROM new_rows
          UNION ALL
          SELECT medical_record_id, icd10_code, -1 FROM old_rows) x
    JOIN medical_records mr ON mr.id = x.medical_record_id JOIN visits v ON v.id = mr.visit_id
    GROUP BY 1, 2, 3 HAVING sum(x.d) <> 0 ORDER BY 1, 2, 3
    ON CONFLICT (puskesmas_id, visit_date, icd10_code) DO UPDATE SET n = c.n + EXCLUDED.n;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION diagnosis_counts_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM diagnosis_day_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- A medical record moved to another visit takes its diagnoses' counts along.
-- (A record with diagnoses cannot be deleted; a new one has none yet.)
CREATE OR REPLACE FUNCTION diagnosis_counts_on_record_update() RETURNS trigger AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM old_rows o JOIN new_rows n ON n.id = o.id WHERE n.visit_id <> o.visit_id) THEN
        RETURN NULL;
    END IF;
    PERFORM 1 FROM medical_records
    WHERE id IN (SELECT o.id FROM old_rows o JOIN new_rows n ON n.id = o.id WHERE n.visit_id <> o.visit_id)
    ORDER BY id FOR UPDATE;
    INSERT INTO diagnosis_day_counts AS c (puskesmas_id, visit_date, icd10_code, n)
    SELECT x.puskesmas_id, x.visit_date, x.icd10_code, sum(x.d)
    FROM (SELECT v.puskesmas_id, v.visit_date, g.icd10_code, 1 AS d
          FROM old_rows o JOIN new_rows n ON n.id = o.id
          JOIN visits v ON v.id = n.visit_id JOIN diagnoses g ON g.medical_record_id = n.id
          WHERE n.visit_id <> o.visit_id
          UNION ALL
          SELECT v.puskesmas_id, v.visit_date, g.icd10_code, -1
          FROM old_rows o JOIN new_rows n ON n.id = o.id
          JOIN visits v ON v.id = o.visit_id JOIN diagnoses g ON g.medical_record_id = n.id
          WHERE n.visit_id <> o.visit_id) x
    GROUP BY 1, 2, 3 HAVING sum(x.d) <> 0 ORDER BY 1, 2, 3
    ON CONFLICT (puskesmas_id, visit_date, icd10_code) DO UPDATE SET n = c.n + EXCLUDED.n;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The counts start from the rows already stored, with the writers held off
-- until this file's transaction commits.
LOCK TABLE visits, medical_records, diagnoses IN SHARE MODE;

DROP TRIGGER IF EXISTS trg_visit_counts_insert ON visits;
CREATE TRIGGER trg_visit_counts_insert AFTER INSERT ON visits
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_counts_on_write();
DROP TRIGGER IF EXISTS trg_visit_counts_update ON visits;
CREATE TRIGGER trg_visit_counts_update AFTER UPDATE ON visits
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION visit_counts_on_write();
DROP TRIGGER IF EXISTS trg_visit_counts_delete ON visits;
CREATE TRIGGER trg_visit_counts_delete AFTER DELETE ON visits
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_counts_on_write();
DROP TRIGGER IF EXISTS trg_visit_counts_truncate ON visits;
CREATE TRIGGER trg_visit_counts_truncate AFTER TRUNCATE ON visits
    FOR EACH STATEMENT EXECUTE FUNCTION visit_counts_on_truncate();

DROP TRIGGER IF EXISTS trg_diagnosis_counts_insert ON diagnoses;
CREATE TRIGGER trg_diagnosis_counts_insert AFTER INSERT ON diagnoses
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION diagnosis_counts_on_write();
DROP TRIGGER IF EXISTS trg_diagnosis_counts_update ON diagnoses;
CREATE TRIGGER trg_diagnosis_counts_update AFTER UPDATE ON diagnoses
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION diagnosis_counts_on_write();
DROP TRIGGER IF EXISTS trg_diagnosis_counts_delete ON diagnoses;
CREATE TRIGGER trg_diagnosis_counts_delete AFTER DELETE ON diagnoses
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION diagnosis_counts_on_write();
DROP TRIGGER IF EXISTS trg_diagnosis_counts_truncate ON diagnoses;
CREATE TRIGGER trg_diagnosis_counts_truncate AFTER TRUNCATE ON diagnoses
    FOR EACH STATEMENT EXECUTE FUNCTION diagnosis_counts_on_truncate();

DROP TRIGGER IF EXISTS trg_diagnosis_counts_record_update ON medical_records;
CREATE TRIGGER trg_diagnosis_counts_record_update AFTER UPDATE ON medical_records
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION diagnosis_counts_on_record_update();

DELETE FROM visit_day_counts;
INSERT INTO visit_day_counts (puskesmas_id, visit_date, poli_id, slot, visits, waiting)
SELECT puskesmas_id, visit_date, poli_id, 0, count(*), count(*) FILTER (WHERE visit_status = 'waiting')
FROM visits GROUP BY 1, 2, 3;

DELETE FROM diagnosis_day_counts;
INSERT INTO diagnosis_day_counts (puskesmas_id, visit_date, icd10_code, n)
SELECT v.puskesmas_id, v.visit_date, d.icd10_code, count(*)
FROM diagnoses d JOIN medical_records mr ON mr.id = d.medical_record_id JOIN visits v ON v.id = mr.visit_id
GROUP BY 1, 2, 3;

-- The visit report's order (newest date first, then by number) within a
-- centre, with the clinic and patient of each visit: a page's visits, and
-- the visits of its first day before it, come from this index alone. Its
-- first two columns serve every read by centre and date range, so the plain
-- index on them goes.
CREATE INDEX IF NOT EXISTS idx_visits_report_order
    ON visits (puskesmas_id, visit_date DESC, visit_number) INCLUDE (poli_id, patient_id);
DROP INDEX IF EXISTS idx_visits_puskesmas_date;
