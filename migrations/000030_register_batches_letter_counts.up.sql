-- Registrations in batches, and exact totals and deep pages of the search
-- for a fragment of one or two letters at a million patients.

-- ---------------------------------------------------------------- numbers

-- p_count medical record numbers of a centre at once, in order (n from 1):
-- the numbers p_count calls of get_next_mrn would give one after another,
-- drawn with one update of the counter.
CREATE OR REPLACE FUNCTION get_next_mrns(p_puskesmas_id UUID, p_count INTEGER)
RETURNS TABLE (n INTEGER, mrn TEXT) AS $$
DECLARE
    v_year TEXT := to_char(CURRENT_DATE, 'YYYY');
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

-- The single number is the first of a batch of one: one place for the format.
CREATE OR REPLACE FUNCTION get_next_mrn(p_puskesmas_id UUID) RETURNS TEXT AS $$
    SELECT mrn FROM get_next_mrns(p_puskesmas_id, 1)
$$ LANGUAGE sql VOLATILE;

-- ---------------------------------------------------------------- words

-- The distinct words of a search text (its runs of letters a-z of at most 100
-- letters), as before, split by one pattern instead of matched run by run:
-- the same words at a seventh of the cost.
CREATE OR REPLACE FUNCTION patient_search_words(t text) RETURNS text[] AS $$
    SELECT ARRAY(
        SELECT DISTINCT w FROM unnest(regexp_split_to_array(t, '[^abcdefghijklmnopqrstuvwxyz]+')) w
        WHERE w <> '' AND length(w) <= 100)
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE;

-- ---------------------------------------------------------------- letter counts

-- The distinct letters and pairs of adjacent letters of a search text's runs
-- of letters a-z (long runs included). A fragment of one or two letters a-z
-- is found in a search text exactly when it is one of these.
CREATE OR REPLACE FUNCTION patient_search_letter_grams(t text) RETURNS text[] AS $$
    SELECT ARRAY(
        SELECT DISTINCT g
        FROM unnest(regexp_split_to_array(t, '[^abcdefghijklmnopqrstuvwxyz]+')) w,
             LATERAL unnest(string_to_array(w, NULL) ||
                            ARRAY(SELECT substr(w, i, 2) FROM generate_series(1, length(w) - 1) i)) g
        WHERE w <> '')
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE;

-- The day (UTC, counted from 1970-01-01) of a creation time, and the first
-- instant of a day.
CREATE OR REPLACE FUNCTION patient_search_day(t timestamptz) RETURNS integer AS $$
    SELECT floor(extract(epoch FROM t) / 86400)::integer
$$ LANGUAGE sql STABLE PARALLEL SAFE;
CREATE OR REPLACE FUNCTION patient_search_day_start(d integer) RETURNS timestamptz AS $$
    SELECT to_timestamp(d::float8 * 86400)
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE;

-- How many living patients of a centre created on a day hold each letter and
-- pair of letters, kept by the register's triggers in the transaction that
-- changes a patient. A one- or two-letter fragment is held by most of a
-- large register, so neither the word index nor a scan counts it quickly:
-- its exact total is the sum of its days, and a deep page starts at the day
-- its offset falls in. The counters are updated in one order of their keys
-- by every writer, after the words and before the centre's counter.
CREATE TABLE IF NOT EXISTS patient_search_gram_counts (
    puskesmas_id uuid    NOT NULL,
    gram         text    NOT NULL,
    day          integer NOT NULL,
    n            bigint  NOT NULL,
    PRIMARY KEY (puskesmas_id, gram, day)
);

CREATE OR REPLACE FUNCTION patient_register_on_write() RETURNS trigger AS $$
DECLARE
    changed uuid[];  -- the rows an update changed; every row of an insert
BEGIN
    IF TG_OP = 'UPDATE' THEN
        changed := ARRAY(
            SELECT o.id FROM old_rows o LEFT JOIN new_rows n ON n.id = o.id WHERE patient_search_words_changed(o, n)
            UNION
            SELECT n.id FROM new_rows n LEFT JOIN old_rows o ON o.id = n.id WHERE o.id IS NULL);
        DELETE FROM patient_search_words s
        USING old_rows o, unnest(patient_search_words(o.search_text)) w
        WHERE o.deleted_at IS NULL AND o.id IN (SELECT unnest(changed))
          AND s.puskesmas_id = o.puskesmas_id AND s.word = w AND s.created_at = o.created_at AND s.patient_id = o.id;
        DELETE FROM patient_search_long_runs l USING old_rows o
        WHERE o.id IN (SELECT unnest(changed))
          AND l.puskesmas_id = o.puskesmas_id AND l.created_at = o.created_at AND l.patient_id = o.id;
    END IF;
    WITH c AS (
        SELECT * FROM new_rows n
        WHERE n.deleted_at IS NULL AND (changed IS NULL OR n.id IN (SELECT unnest(changed)))),
    e AS (
        SELECT c.puskesmas_id, w AS word, c.created_at, c.id
        FROM c, unnest(patient_search_words(c.search_text)) w),
    d AS (
        INSERT INTO patient_search_dictionary (puskesmas_id, word)
        SELECT x.puskesmas_id, x.word FROM (SELECT DISTINCT puskesmas_id, word FROM e) x
        WHERE NOT EXISTS (SELECT 1 FROM patient_search_dictionary d
                          WHERE d.puskesmas_id = x.puskesmas_id AND d.word = x.word)),
    l AS (
        INSERT INTO patient_search_long_runs (puskesmas_id, created_at, patient_id)
        SELECT puskesmas_id, created_at, id FROM c WHERE patient_search_long_run(search_text))
    INSERT INTO patient_search_words (puskesmas_id, word, created_at, patient_id) SELECT * FROM e;

    IF TG_OP = 'INSERT' THEN
        INSERT INTO patient_search_gram_counts AS g (puskesmas_id, gram, day, n)
        SELECT n.puskesmas_id, x, patient_search_day(n.created_at), count(*)
        FROM new_rows n, unnest(patient_search_letter_grams(n.search_text)) x
        WHERE n.deleted_at IS NULL
        GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, gram, day) DO UPDATE SET n = g.n + EXCLUDED.n;
        PERFORM patient_counts_apply(c.puskesmas_id, c.n)
        FROM (SELECT puskesmas_id, count(*) AS n FROM new_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    ELSE
        INSERT INTO patient_search_gram_counts AS g (puskesmas_id, gram, day, n)
        SELECT puskesmas_id, gram, day, sum(d)
        FROM (SELECT o.puskesmas_id, x AS gram, patient_search_day(o.created_at) AS day, -1 AS d
              FROM old_rows o, unnest(patient_search_letter_grams(o.search_text)) x
              WHERE o.deleted_at IS NULL AND o.id IN (SELECT unnest(changed))
              UNION ALL
              SELECT n.puskesmas_id, x, patient_search_day(n.created_at), 1
              FROM new_rows n, unnest(patient_search_letter_grams(n.search_text)) x
              WHERE n.deleted_at IS NULL AND n.id IN (SELECT unnest(changed))) t
        GROUP BY 1, 2, 3 HAVING sum(d) <> 0 ORDER BY 1, 2, 3
        ON CONFLICT (puskesmas_id, gram, day) DO UPDATE SET n = g.n + EXCLUDED.n;
        PERFORM patient_counts_apply(c.puskesmas_id, c.n)
        FROM (SELECT puskesmas_id, sum(d) AS n
              FROM (SELECT puskesmas_id, -1 AS d FROM old_rows WHERE deleted_at IS NULL
                    UNION ALL
                    SELECT puskesmas_id, 1 AS d FROM new_rows WHERE deleted_at IS NULL) x
              GROUP BY puskesmas_id) c;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_register_on_delete() RETURNS trigger AS $$
BEGIN
    DELETE FROM patient_search_words s
    USING old_rows o, unnest(patient_search_words(o.search_text)) w
    WHERE o.deleted_at IS NULL AND s.puskesmas_id = o.puskesmas_id AND s.word = w
      AND s.created_at = o.created_at AND s.patient_id = o.id;
    DELETE FROM patient_search_long_runs l USING old_rows o
    WHERE l.puskesmas_id = o.puskesmas_id AND l.created_at = o.created_at AND l.patient_id = o.id;
    INSERT INTO patient_search_gram_counts AS g (puskesmas_id, gram, day, n)
    SELECT o.puskesmas_id, x, patient_search_day(o.created_at), -count(*)
    FROM old_rows o, unnest(patient_search_letter_grams(o.search_text)) x
    WHERE o.deleted_at IS NULL
    GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (puskesmas_id, gram, day) DO UPDATE SET n = g.n + EXCLUDED.n;
    PERFORM patient_counts_apply(c.puskesmas_id, -c.n)
    FROM (SELECT puskesmas_id, count(*) AS n FROM old_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_register_on_truncate() RETURNS trigger AS $$
BEGIN
    TRUNCATE patient_search_words, patient_search_long_runs, patient_search_gram_counts;
    DELETE FROM patient_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The patients already registered, each key's days stored together.
DELETE FROM patient_search_gram_counts;
INSERT INTO patient_search_gram_counts (puskesmas_id, gram, day, n)
SELECT p.puskesmas_id, g, patient_search_day(p.created_at), count(*)
FROM patients p, unnest(patient_search_letter_grams(p.search_text)) g
WHERE p.deleted_at IS NULL
GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;
