-- What keeps the summary report's distinct patients quick over a year of
-- visits: for each day on which a patient visited a health centre, the day
-- of that patient's visit there before it, counted per centre, day and
-- earlier day. The patients who visited within a period are those whose
-- first visit day within it has its earlier day before the period's start:
-- exactly one day of each such patient has, and no day of any other. So the
-- count is the sum of the kept rows of the period's days whose earlier day
-- lies before its start.
--
-- An earlier day more than 400 days back, or none (the patient's first
-- visit there), is kept as the day 400 days back: for a period shorter than
-- 400 days both lie before its start, as the true day does, and a day keeps
-- at most 401 rows. A longer period counts from the visits.
--
-- Kept by statement-level triggers in the transaction that changes the
-- visits. A visit landing between two others, or leaving, or moving to
-- another day, patient or centre, changes the earlier day of the patient's
-- next visit day too: the triggers work out every changed patient's days
-- before and after the statement (after: the visits as they are now; before:
-- those less the statement's new rows plus its old ones) and add the
-- difference. The patients' computations are kept apart by transaction-level
-- advisory locks on their patient ids (in 256 buckets, so a statement over
-- many patients takes at most 256 locks, in one order): each statement of
-- the trigger sees the rows committed before it began, so a writer that
-- waited for another's lock counts the other's visits as they were
-- committed. This needs the visits written at READ COMMITTED, as every
-- writer of them here does; a writer at a stricter level gets an error
-- rather than a wrong count.
--
-- A new patient's first visit of a day is always counted on the same key
-- (the day, 400 days back): that key's rows are split over eight slots, the
-- slot being the writing session's process id modulo 8, as visit_day_counts
-- is, so registrations of one centre rarely wait on each other. Other keys
-- have one row (slot 0); a row's count may go below zero within a slot. On
-- visits these triggers are named to fire after the counts' and the sums'.
-- A row whose patients have all gone stays, with zero.
CREATE TABLE IF NOT EXISTS visit_patient_days (
    puskesmas_id uuid     NOT NULL,
    visit_date   date     NOT NULL,
    prior_date   date     NOT NULL,  -- the patient's visit day before, no earlier than visit_date - 400
    slot         smallint NOT NULL,
    patients     bigint   NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, visit_date, prior_date, slot)
);

CREATE OR REPLACE FUNCTION visit_patient_days_on_write() RETURNS trigger AS $$
DECLARE
    partners uuid[];  -- per row written, another visit of its patient's day
BEGIN
    IF TG_OP = 'UPDATE' THEN
        IF NOT EXISTS (SELECT 1 FROM old_rows o JOIN new_rows n ON n.id = o.id
                       WHERE n.puskesmas_id <> o.puskesmas_id OR n.patient_id <> o.patient_id
                          OR n.visit_date <> o.visit_date) THEN
            RETURN NULL;  -- no visit changed its centre, patient or day
        END IF;
    END IF;
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'visits are written at READ COMMITTED (their patient days are kept from fresh reads)';
    END IF;
    -- A visit registered alone on a day its patient has another visit of
    -- (or deleted alone from such a day) changes no patient day while that other
    -- stays: the other is held (FOR SHARE, so no writer moves or deletes it
    -- before this commits) and checked again once held, before anything
    -- waits on the patients' locks.
    IF TG_OP = 'INSERT' THEN
        partners := CASE WHEN NOT EXISTS (SELECT 1 FROM new_rows OFFSET 1) THEN ARRAY(
            SELECT (SELECT v.id FROM visits v
                    WHERE v.puskesmas_id = n.puskesmas_id AND v.patient_id = n.patient_id
                      AND v.visit_date = n.visit_date
                      AND NOT EXISTS (SELECT 1 FROM new_rows x WHERE x.id = v.id)
                    LIMIT 1)
            FROM new_rows n) END;
        IF partners IS NOT NULL AND array_position(partners, NULL) IS NULL AND NOT EXISTS (
                WITH held AS MATERIALIZED (SELECT v.puskesmas_id, v.patient_id, v.visit_date FROM visits v
                              WHERE v.id = ANY (partners) ORDER BY v.id FOR SHARE)
                SELECT 1 FROM new_rows n
                WHERE NOT EXISTS (SELECT 1 FROM held h WHERE h.puskesmas_id = n.puskesmas_id
                                  AND h.patient_id = n.patient_id AND h.visit_date = n.visit_date)) THEN
            RETURN NULL;
        END IF;
    ELSIF TG_OP = 'DELETE' THEN
        partners := CASE WHEN NOT EXISTS (SELECT 1 FROM old_rows OFFSET 1) THEN ARRAY(
            SELECT (SELECT v.id FROM visits v
                    WHERE v.puskesmas_id = o.puskesmas_id AND v.patient_id = o.patient_id
                      AND v.visit_date = o.visit_date
                    LIMIT 1)
            FROM old_rows o) END;
        IF partners IS NOT NULL AND array_position(partners, NULL) IS NULL AND NOT EXISTS (
                WITH held AS MATERIALIZED (SELECT v.puskesmas_id, v.patient_id, v.visit_date FROM visits v
                              WHERE v.id = ANY (partners) ORDER BY v.id FOR SHARE)
                SELECT 1 FROM old_rows o
                WHERE NOT EXISTS (SELECT 1 FROM held h WHERE h.puskesmas_id = o.puskesmas_id
                                  AND h.patient_id = o.patient_id AND h.visit_date = o.visit_date)) THEN
            RETURN NULL;
        END IF;
    END IF;
    -- The changed patients' buckets are locked first; the statement after
    -- reads the visits as committed once the locks are held. Each patient's
    -- days after the statement count +1, before it -1.
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_advisory_xact_lock(381, b)
        FROM (SELECT DISTINCT hashtext(patient_id::text) & 255 AS b FROM new_rows ORDER BY 1) l;
        WITH keys AS (SELECT DISTINCT puskesmas_id, patient_id FROM new_rows)
        INSERT INTO visit_patient_days AS c (puskesmas_id, visit_date, prior_date, slot, patients)
        SELECT puskesmas_id, visit_date, prior_date,
               CASE WHEN prior_date = visit_date - 400 THEN pg_backend_pid() % 8 ELSE 0 END, sum(sign)
        FROM (SELECT sign, puskesmas_id, visit_date,
                     GREATEST(lag(visit_date) OVER (PARTITION BY sign, puskesmas_id, patient_id ORDER BY visit_date),
                              visit_date - 400) AS prior_date
              FROM (SELECT DISTINCT sign, puskesmas_id, patient_id, visit_date FROM (
                    SELECT 1 AS sign, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    UNION ALL
                    SELECT -1, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    WHERE NOT EXISTS (SELECT 1 FROM new_rows n WHERE n.id = v.id)) r) d) x
        GROUP BY 1, 2, 3, 4 HAVING sum(sign) <> 0 ORDER BY 1, 2, 3, 4
        ON CONFLICT (puskesmas_id, visit_date, prior_date, slot) DO UPDATE SET patients = c.patients + EXCLUDED.patients;
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_advisory_xact_lock(381, b)
        FROM (SELECT DISTINCT hashtext(patient_id::text) & 255 AS b FROM old_rows ORDER BY 1) l;
        WITH keys AS (SELECT DISTINCT puskesmas_id, patient_id FROM old_rows)
        INSERT INTO visit_patient_days AS c (puskesmas_id, visit_date, prior_date, slot, patients)
        SELECT puskesmas_id, visit_date, prior_date,
               CASE WHEN prior_date = visit_date - 400 THEN pg_backend_pid() % 8 ELSE 0 END, sum(sign)
        FROM (SELECT sign, puskesmas_id, visit_date,
                     GREATEST(lag(visit_date) OVER (PARTITION BY sign, puskesmas_id, patient_id ORDER BY visit_date),
                              visit_date - 400) AS prior_date
              FROM (SELECT DISTINCT sign, puskesmas_id, patient_id, visit_date FROM (
                    SELECT 1 AS sign, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    UNION ALL
                    SELECT -1, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    UNION ALL
                    SELECT -1, o.puskesmas_id, o.patient_id, o.visit_date
                    FROM old_rows o JOIN keys k ON k.puskesmas_id = o.puskesmas_id AND k.patient_id = o.patient_id) r) d) x
        GROUP BY 1, 2, 3, 4 HAVING sum(sign) <> 0 ORDER BY 1, 2, 3, 4
        ON CONFLICT (puskesmas_id, visit_date, prior_date, slot) DO UPDATE SET patients = c.patients + EXCLUDED.patients;
    ELSE
        PERFORM pg_advisory_xact_lock(381, b)
        FROM (SELECT hashtext(patient_id::text) & 255 AS b FROM old_rows
              UNION SELECT hashtext(patient_id::text) & 255 FROM new_rows ORDER BY 1) l;
        WITH keys AS (SELECT o.puskesmas_id, o.patient_id FROM old_rows o JOIN new_rows n ON n.id = o.id
                  WHERE n.puskesmas_id <> o.puskesmas_id OR n.patient_id <> o.patient_id
                     OR n.visit_date <> o.visit_date
                  UNION
                  SELECT n.puskesmas_id, n.patient_id FROM old_rows o JOIN new_rows n ON n.id = o.id
                  WHERE n.puskesmas_id <> o.puskesmas_id OR n.patient_id <> o.patient_id
                     OR n.visit_date <> o.visit_date)
        INSERT INTO visit_patient_days AS c (puskesmas_id, visit_date, prior_date, slot, patients)
        SELECT puskesmas_id, visit_date, prior_date,
               CASE WHEN prior_date = visit_date - 400 THEN pg_backend_pid() % 8 ELSE 0 END, sum(sign)
        FROM (SELECT sign, puskesmas_id, visit_date,
                     GREATEST(lag(visit_date) OVER (PARTITION BY sign, puskesmas_id, patient_id ORDER BY visit_date),
                              visit_date - 400) AS prior_date
              FROM (SELECT DISTINCT sign, puskesmas_id, patient_id, visit_date FROM (
                    SELECT 1 AS sign, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    UNION ALL
                    SELECT -1, v.puskesmas_id, v.patient_id, v.visit_date
                    FROM visits v JOIN keys k ON k.puskesmas_id = v.puskesmas_id AND k.patient_id = v.patient_id
                    WHERE NOT EXISTS (SELECT 1 FROM new_rows n WHERE n.id = v.id)
                    UNION ALL
                    SELECT -1, o.puskesmas_id, o.patient_id, o.visit_date
                    FROM old_rows o JOIN keys k ON k.puskesmas_id = o.puskesmas_id AND k.patient_id = o.patient_id) r) d) x
        GROUP BY 1, 2, 3, 4 HAVING sum(sign) <> 0 ORDER BY 1, 2, 3, 4
        ON CONFLICT (puskesmas_id, visit_date, prior_date, slot) DO UPDATE SET patients = c.patients + EXCLUDED.patients;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION visit_patient_days_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM visit_patient_days;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The kept rows start from the visits already stored, with the writers held
-- off until this file's transaction commits.
LOCK TABLE visits IN SHARE MODE;

DROP TRIGGER IF EXISTS trg_visits_patient_days_insert ON visits;
CREATE TRIGGER trg_visits_patient_days_insert AFTER INSERT ON visits
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_patient_days_on_write();
DROP TRIGGER IF EXISTS trg_visits_patient_days_update ON visits;
CREATE TRIGGER trg_visits_patient_days_update AFTER UPDATE ON visits
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION visit_patient_days_on_write();
DROP TRIGGER IF EXISTS trg_visits_patient_days_delete ON visits;
CREATE TRIGGER trg_visits_patient_days_delete AFTER DELETE ON visits
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_patient_days_on_write();
DROP TRIGGER IF EXISTS trg_visits_patient_days_truncate ON visits;
CREATE TRIGGER trg_visits_patient_days_truncate AFTER TRUNCATE ON visits
    FOR EACH STATEMENT EXECUTE FUNCTION visit_patient_days_on_truncate();

DELETE FROM visit_patient_days;
INSERT INTO visit_patient_days (puskesmas_id, visit_date, prior_date, slot, patients)
SELECT puskesmas_id, visit_date, prior_date, 0, count(*)
FROM (SELECT puskesmas_id, visit_date,
             GREATEST(lag(visit_date) OVER (PARTITION BY puskesmas_id, patient_id ORDER BY visit_date),
                      visit_date - 400) AS prior_date
      FROM (SELECT DISTINCT puskesmas_id, patient_id, visit_date FROM visits) d) x
GROUP BY 1, 2, 3;
