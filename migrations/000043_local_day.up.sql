-- The days that SQL dates by are the server's local days: every session
-- keeps TimeZone UTC (the text forms of times, and the days compared with
-- midnight UTC), and is told the server's local zone as app.local_zone when
-- it connects. CURRENT_DATE would follow UTC's day; the numbers that carry
-- a day or a year and the default dates follow local_today() instead.

-- The day of an instant in the server's local zone (UTC in a session that
-- was not told the zone).
CREATE OR REPLACE FUNCTION local_day(p_at TIMESTAMPTZ) RETURNS DATE AS $$
    SELECT (p_at AT TIME ZONE COALESCE(NULLIF(current_setting('app.local_zone', true), ''), 'UTC'))::date
$$ LANGUAGE sql STABLE PARALLEL SAFE;

-- Today in the server's local zone, the day Today() gives the server.
CREATE OR REPLACE FUNCTION local_today() RETURNS DATE AS $$
    SELECT local_day(now())
$$ LANGUAGE sql STABLE PARALLEL SAFE;

-- ---------------------------------------------------------------- numbers

-- "<prefix>" + today as YYYYMMDD + "-" + a running number of at least four
-- digits that starts at 1 every day, e.g. LAB20250303-0007.
CREATE OR REPLACE FUNCTION order_number_next(p_kind TEXT, p_prefix TEXT, p_puskesmas_id UUID)
    RETURNS TEXT AS $$
DECLARE
    v_day   DATE   := local_today();
    v_value BIGINT := order_number_counter_next(p_kind, p_puskesmas_id, to_char(v_day, 'YYYY-MM-DD'));
BEGIN
    RETURN p_prefix || to_char(v_day, 'YYYYMMDD') || '-' ||
           CASE WHEN length(v_value::text) >= 4 THEN v_value::text ELSE lpad(v_value::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;

-- "PO" + the month as YYYYMM + "-" + a running number of at least four
-- digits that starts at 1 every month, e.g. PO202503-0007. A number drawn by
-- a transaction that rolls back is drawn again by the next one.
CREATE OR REPLACE FUNCTION get_next_purchase_order_number(p_puskesmas_id UUID) RETURNS TEXT AS $$
DECLARE
    v_day  DATE := local_today();
    v_next BIGINT;
BEGIN
    INSERT INTO purchase_order_counters AS c (puskesmas_id, period, last_value)
    VALUES (p_puskesmas_id, to_char(v_day, 'YYYY-MM'), 1)
    ON CONFLICT (puskesmas_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value INTO v_next;
    RETURN 'PO' || to_char(v_day, 'YYYYMM') || '-' ||
           CASE WHEN length(v_next::text) >= 4 THEN v_next::text ELSE lpad(v_next::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;

-- p_count medical record numbers of a centre at once, in order (n from 1):
-- "RM" + this year + a running number of at least six digits that starts
-- again at 1 every year, the numbers p_count calls of get_next_mrn would
-- give one after another, drawn with one update of the counter.
-- get_next_mrn is the first of a batch of one.
CREATE OR REPLACE FUNCTION get_next_mrns(p_puskesmas_id UUID, p_count INTEGER)
RETURNS TABLE (n INTEGER, mrn TEXT) AS $$
DECLARE
    v_year TEXT := to_char(local_today(), 'YYYY');
    v_last BIGINT;
BEGIN
    IF p_count IS NULL OR p_count < 1 THEN
        RETURN;
    END IF;
    INSERT INTO patient_visit_counters AS c (kind, puskesmas_id, poli_id, period, last_value)
    VALUES ('mrn', p_puskesmas_id, '00000000-0000-0000-0000-000000000000', v_year, p_count)
    ON CONFLICT (kind, puskesmas_id, poli_id, period)
    DO UPDATE SET last_value = c.last_value + p_count, updated_at = NOW()
    RETURNING c.last_value INTO v_last;
    RETURN QUERY
        SELECT g, 'RM' || v_year || patient_visit_pad(v_last - p_count + g, 6)
        FROM generate_series(1, p_count) AS g;
END;
$$ LANGUAGE plpgsql VOLATILE;

-- ---------------------------------------------------------------- default dates

ALTER TABLE tariffs ALTER COLUMN effective_date SET DEFAULT local_today();
