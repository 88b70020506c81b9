-- Exact totals and deep pages of any search of the register, in time order,
-- without counting the whole register on every page.
--
-- A search the word index and the letter counters do not answer (a number
-- or another fragment that is not letters, a list with a gender or an
-- insurance filter) is counted day by day once, and its counts are kept.
-- Each day of a centre has a change counter, raised by the register's
-- triggers in the transaction that adds, removes or changes a living patient
-- of that day (in what a search looks at: the search text, the day, the
-- centre, gender and insurance). A kept count holds the day's counter as it
-- was counted; it stands while the counter is unchanged, and only the days
-- changed since are counted again. A writer raises a day's counter before it
-- commits and writers of one day wait on each other's counter row, so a
-- reader that sees a counter value sees exactly the patients of the writes
-- that raised it: a count taken in a reader's statement, with the counter it
-- saw, stays true as long as the counter does.
--
-- The kept searches of a centre are few (the most recently used ones; the
-- server drops the rest). Only lists that match many patients, or that the
-- trigram index cannot narrow (a filter alone, a fragment without three
-- letters or digits together) are kept: a rare fragment is counted through
-- the trigram index.

CREATE TABLE IF NOT EXISTS patient_search_day_changes (
    puskesmas_id uuid    NOT NULL,
    day          integer NOT NULL,  -- patient_search_day of the creation time
    changes      bigint  NOT NULL,
    PRIMARY KEY (puskesmas_id, day)
);

-- The searches kept for a centre, by a digest of the search (its filters
-- and fragment), with when each was last used.
CREATE TABLE IF NOT EXISTS patient_search_kept (
    puskesmas_id uuid        NOT NULL,
    search       bytea       NOT NULL,
    used_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (puskesmas_id, search)
);

-- How many living patients of a day a kept search matched, when the day's
-- counter stood at `changes`.
CREATE TABLE IF NOT EXISTS patient_search_kept_counts (
    puskesmas_id uuid    NOT NULL,
    search       bytea   NOT NULL,
    day          integer NOT NULL,
    changes      bigint  NOT NULL,
    n            bigint  NOT NULL,
    PRIMARY KEY (puskesmas_id, search, day)
);

-- Whether an update left a patient as a search sees it.
CREATE OR REPLACE FUNCTION patient_search_kept_same(o patients, n patients) RETURNS boolean AS $$
    SELECT o.deleted_at IS NOT DISTINCT FROM n.deleted_at AND o.search_text IS NOT DISTINCT FROM n.search_text
        AND o.puskesmas_id IS NOT DISTINCT FROM n.puskesmas_id AND o.created_at IS NOT DISTINCT FROM n.created_at
        AND o.gender IS NOT DISTINCT FROM n.gender AND o.insurance_type IS NOT DISTINCT FROM n.insurance_type
$$ LANGUAGE sql IMMUTABLE;

-- The register's triggers as before, each also raising the counters of the
-- days it changed, after the letter counters and before the centre's counter.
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
        INSERT INTO patient_search_day_changes AS c (puskesmas_id, day, changes)
        SELECT puskesmas_id, patient_search_day(created_at), 1 FROM new_rows WHERE deleted_at IS NULL
        GROUP BY 1, 2 ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, day) DO UPDATE SET changes = c.changes + 1;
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
        INSERT INTO patient_search_day_changes AS c (puskesmas_id, day, changes)
        SELECT puskesmas_id, day, 1
        FROM (SELECT o.puskesmas_id, patient_search_day(o.created_at) AS day FROM old_rows o
              WHERE o.deleted_at IS NULL
                AND NOT EXISTS (SELECT 1 FROM new_rows n WHERE n.id = o.id AND patient_search_kept_same(o, n))
              UNION
              SELECT n.puskesmas_id, patient_search_day(n.created_at) FROM new_rows n
              WHERE n.deleted_at IS NULL
                AND NOT EXISTS (SELECT 1 FROM old_rows o WHERE o.id = n.id AND patient_search_kept_same(o, n))) t
        ORDER BY 1, 2
        ON CONFLICT (puskesmas_id, day) DO UPDATE SET changes = c.changes + 1;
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
    INSERT INTO patient_search_day_changes AS c (puskesmas_id, day, changes)
    SELECT puskesmas_id, patient_search_day(created_at), 1 FROM old_rows WHERE deleted_at IS NULL
    GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (puskesmas_id, day) DO UPDATE SET changes = c.changes + 1;
    PERFORM patient_counts_apply(c.puskesmas_id, -c.n)
    FROM (SELECT puskesmas_id, count(*) AS n FROM old_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_register_on_truncate() RETURNS trigger AS $$
BEGIN
    TRUNCATE patient_search_words, patient_search_long_runs, patient_search_gram_counts,
             patient_search_day_changes, patient_search_kept, patient_search_kept_counts;
    DELETE FROM patient_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;


-- Every day that holds a living patient has its counter.
INSERT INTO patient_search_day_changes (puskesmas_id, day, changes)
SELECT puskesmas_id, patient_search_day(created_at), 0 FROM patients WHERE deleted_at IS NULL
GROUP BY 1, 2
ON CONFLICT (puskesmas_id, day) DO NOTHING;

-- The newest rows with their search text, as before, and with the two
-- filters of the list: a filtered list is counted and paged from the index
-- alone too.
CREATE INDEX IF NOT EXISTS idx_patients_live_created_list ON patients (puskesmas_id, created_at, id)
    INCLUDE (search_text, gender, insurance_type) WHERE deleted_at IS NULL;
DROP INDEX IF EXISTS idx_patients_live_created_search;
