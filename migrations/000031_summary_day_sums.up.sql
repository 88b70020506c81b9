-- What keeps the summary report quick over a year of visits and payments:
-- the money of each health centre's day, kept by statement-level triggers in
-- the transaction that changes the rows it adds up (its visits come from
-- visit_day_counts), and an index from which the distinct patients of a
-- period are read alone.
--
-- A sum is kept as numeric, each amount converted as the report converts it,
-- so a day's kept sum is exactly the sum of its rows. An amount that is not
-- a finite number (infinite or NaN, which a double column can hold) cannot
-- be taken back out of a sum once added; such amounts are counted apart,
-- by kind, and the report puts them back when it adds up a period.
--
-- Every charge of a visit rewrites its total, and every payment is a row of
-- its own: the counter rows of a centre's day are split over eight slots, the
-- slot being the writing session's process id modulo 8, as visit_day_counts
-- is, so cashiers of one centre rarely wait on each other's sums, and one
-- session always writes the same row of a key. A figure is the sum over its
-- key's slots; a slot's row may go below zero. Each statement changes its
-- keys in one order; a change that leaves a key's sums as they were (a
-- visit's status, clinic or amount paid) touches no counter row. On visits
-- these triggers are named to fire after the visit counts' (triggers of one
-- event fire in the order of their names), so a statement that moves both
-- takes the count rows first and the sum rows after, as every writer does.
-- A row whose visits or payments have all gone stays, with zeros.

-- The charged totals (visits.total_amount) per health centre and visit date.
CREATE TABLE IF NOT EXISTS visit_day_sums (
    puskesmas_id uuid     NOT NULL,
    visit_date   date     NOT NULL,
    slot         smallint NOT NULL,
    revenue      numeric  NOT NULL DEFAULT 0,  -- the finite amounts
    pos_inf      bigint   NOT NULL DEFAULT 0,
    neg_inf      bigint   NOT NULL DEFAULT 0,
    nan          bigint   NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, visit_date, slot)
);

-- The payments per health centre and day of their payment_date in UTC (the
-- report's periods start and end on UTC midnights; a part day at either end
-- is read from the rows).
CREATE TABLE IF NOT EXISTS payment_day_sums (
    puskesmas_id uuid     NOT NULL,
    payment_day  date     NOT NULL,
    slot         smallint NOT NULL,
    amount       numeric  NOT NULL DEFAULT 0,  -- the finite amounts
    pos_inf      bigint   NOT NULL DEFAULT 0,
    neg_inf      bigint   NOT NULL DEFAULT 0,
    nan          bigint   NOT NULL DEFAULT 0,
    PRIMARY KEY (puskesmas_id, payment_day, slot)
);

CREATE OR REPLACE FUNCTION visit_sums_on_write() RETURNS trigger AS $$
BEGIN
    -- Each visit written leaves its old key (sign -1) and joins its new one.
    IF TG_OP = 'INSERT' THEN
        INSERT INTO visit_day_sums AS c (puskesmas_id, visit_date, slot, revenue, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, visit_date, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, visit_date,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, visit_date, total_amount AS v, 1 AS sign FROM new_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, visit_date, slot)
        DO UPDATE SET revenue = c.revenue + EXCLUDED.revenue, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO visit_day_sums AS c (puskesmas_id, visit_date, slot, revenue, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, visit_date, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, visit_date,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, visit_date, total_amount AS v, -1 AS sign FROM old_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, visit_date, slot)
        DO UPDATE SET revenue = c.revenue + EXCLUDED.revenue, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    ELSE
        INSERT INTO visit_day_sums AS c (puskesmas_id, visit_date, slot, revenue, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, visit_date, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, visit_date,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, visit_date, total_amount AS v, 1 AS sign FROM new_rows
                      UNION ALL
                      SELECT puskesmas_id, visit_date, total_amount, -1 FROM old_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, visit_date, slot)
        DO UPDATE SET revenue = c.revenue + EXCLUDED.revenue, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION visit_sums_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM visit_day_sums;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION payment_sums_on_write() RETURNS trigger AS $$
BEGIN
    -- Each payment written leaves its old day (sign -1) and joins its new one.
    IF TG_OP = 'INSERT' THEN
        INSERT INTO payment_day_sums AS c (puskesmas_id, payment_day, slot, amount, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, payment_day, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, payment_day,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date AS payment_day,
                           amount AS v, 1 AS sign FROM new_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, payment_day, slot)
        DO UPDATE SET amount = c.amount + EXCLUDED.amount, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO payment_day_sums AS c (puskesmas_id, payment_day, slot, amount, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, payment_day, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, payment_day,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date AS payment_day,
                           amount AS v, -1 AS sign FROM old_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, payment_day, slot)
        DO UPDATE SET amount = c.amount + EXCLUDED.amount, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    ELSE
        INSERT INTO payment_day_sums AS c (puskesmas_id, payment_day, slot, amount, pos_inf, neg_inf, nan)
        SELECT puskesmas_id, payment_day, pg_backend_pid() % 8, f, pi, ni, na
        FROM (SELECT puskesmas_id, payment_day,
                     sum(CASE WHEN v IN ('Infinity', '-Infinity', 'NaN') THEN 0 ELSE sign * v::numeric END) AS f,
                     sum(CASE WHEN v = 'Infinity' THEN sign ELSE 0 END) AS pi,
                     sum(CASE WHEN v = '-Infinity' THEN sign ELSE 0 END) AS ni,
                     sum(CASE WHEN v = 'NaN' THEN sign ELSE 0 END) AS na
              FROM (SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date AS payment_day,
                           amount AS v, 1 AS sign FROM new_rows
                      UNION ALL
                      SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date, amount, -1 FROM old_rows) r
              GROUP BY 1, 2) x
        WHERE f <> 0 OR pi <> 0 OR ni <> 0 OR na <> 0 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, payment_day, slot)
        DO UPDATE SET amount = c.amount + EXCLUDED.amount, pos_inf = c.pos_inf + EXCLUDED.pos_inf,
                      neg_inf = c.neg_inf + EXCLUDED.neg_inf, nan = c.nan + EXCLUDED.nan;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION payment_sums_on_truncate() RETURNS trigger AS $$
BEGIN
    DELETE FROM payment_day_sums;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The sums start from the rows already stored, with the writers held off
-- until this file's transaction commits.
LOCK TABLE visits, payments IN SHARE MODE;

DROP TRIGGER IF EXISTS trg_visit_sums_insert ON visits;
CREATE TRIGGER trg_visit_sums_insert AFTER INSERT ON visits
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_sums_on_write();
DROP TRIGGER IF EXISTS trg_visit_sums_update ON visits;
CREATE TRIGGER trg_visit_sums_update AFTER UPDATE ON visits
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION visit_sums_on_write();
DROP TRIGGER IF EXISTS trg_visit_sums_delete ON visits;
CREATE TRIGGER trg_visit_sums_delete AFTER DELETE ON visits
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION visit_sums_on_write();
DROP TRIGGER IF EXISTS trg_visit_sums_truncate ON visits;
CREATE TRIGGER trg_visit_sums_truncate AFTER TRUNCATE ON visits
    FOR EACH STATEMENT EXECUTE FUNCTION visit_sums_on_truncate();

DROP TRIGGER IF EXISTS trg_payment_sums_insert ON payments;
CREATE TRIGGER trg_payment_sums_insert AFTER INSERT ON payments
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION payment_sums_on_write();
DROP TRIGGER IF EXISTS trg_payment_sums_update ON payments;
CREATE TRIGGER trg_payment_sums_update AFTER UPDATE ON payments
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION payment_sums_on_write();
DROP TRIGGER IF EXISTS trg_payment_sums_delete ON payments;
CREATE TRIGGER trg_payment_sums_delete AFTER DELETE ON payments
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION payment_sums_on_write();
DROP TRIGGER IF EXISTS trg_payment_sums_truncate ON payments;
CREATE TRIGGER trg_payment_sums_truncate AFTER TRUNCATE ON payments
    FOR EACH STATEMENT EXECUTE FUNCTION payment_sums_on_truncate();

DELETE FROM visit_day_sums;
INSERT INTO visit_day_sums (puskesmas_id, visit_date, slot, revenue, pos_inf, neg_inf, nan)
SELECT puskesmas_id, visit_date, 0,
       COALESCE(sum(v::numeric) FILTER (WHERE v NOT IN ('Infinity', '-Infinity', 'NaN')), 0),
       count(*) FILTER (WHERE v = 'Infinity'), count(*) FILTER (WHERE v = '-Infinity'),
       count(*) FILTER (WHERE v = 'NaN')
FROM (SELECT puskesmas_id, visit_date, total_amount AS v FROM visits) r GROUP BY 1, 2;

DELETE FROM payment_day_sums;
INSERT INTO payment_day_sums (puskesmas_id, payment_day, slot, amount, pos_inf, neg_inf, nan)
SELECT puskesmas_id, payment_day, 0,
       COALESCE(sum(v::numeric) FILTER (WHERE v NOT IN ('Infinity', '-Infinity', 'NaN')), 0),
       count(*) FILTER (WHERE v = 'Infinity'), count(*) FILTER (WHERE v = '-Infinity'),
       count(*) FILTER (WHERE v = 'NaN')
FROM (SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date AS payment_day, amount AS v FROM payments) r
GROUP BY 1, 2;

-- The distinct patients of a period cannot be added up from days. This index
-- holds a centre's visits by patient: its patients come out of it in order,
-- each once after its first visit within the period, with no hashing or
-- sorting of the period's visits (a year at a large centre is hundreds of
-- thousands of patients). A short period is read through the date order
-- instead (idx_visits_report_order holds the patient too).
CREATE INDEX IF NOT EXISTS idx_visits_centre_patient ON visits (puskesmas_id, patient_id, visit_date);
