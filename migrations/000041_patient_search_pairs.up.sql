-- The patient search by several words, from the pairs of adjacent words.
--
-- A fragment of several words of letters a-z (one space between them) is
-- found in a search text exactly where a run of letters ending with its
-- first word is followed by one space and a run starting with its second
-- word (then, for more words, the rest). The word index finds such patients
-- only by merging the entries of both words, which for two common names
-- reads thousands of entries for a page of twenty. The pairs of adjacent
-- words (two runs of letters a-z of at most 100 letters each, one space
-- between them) are kept per patient with the creation time, as the words
-- are, so the newest patients holding a pair are read from an index alone.

-- The distinct pairs of adjacent words of a search text, each as the two
-- words with one space between them.
CREATE OR REPLACE FUNCTION patient_search_pairs(t text) RETURNS text[] AS $$
DECLARE
    chain text;
    w     text[];
    pairs text[] := '{}';
BEGIN
    -- Chains of words one space apart: what any other character or two
    -- spaces part.
    FOREACH chain IN ARRAY regexp_split_to_array(t, '[^abcdefghijklmnopqrstuvwxyz ]+|  +') LOOP
        w := string_to_array(chain, ' ');
        FOR i IN 1 .. coalesce(cardinality(w), 0) - 1 LOOP
            IF w[i] <> '' AND w[i + 1] <> '' AND length(w[i]) <= 100 AND length(w[i + 1]) <= 100
               AND NOT (w[i] || ' ' || w[i + 1]) = ANY (pairs) THEN
                pairs := pairs || (w[i] || ' ' || w[i + 1]);
            END IF;
        END LOOP;
    END LOOP;
    RETURN pairs;
END
$$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE TABLE IF NOT EXISTS patient_search_pairs (
    puskesmas_id uuid        NOT NULL,
    pair         text        NOT NULL,
    created_at   timestamptz NOT NULL,
    patient_id   uuid        NOT NULL,
    PRIMARY KEY (puskesmas_id, pair, created_at, patient_id)
);

-- The register's triggers as before, each also keeping the pairs beside the
-- words.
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
        DELETE FROM patient_search_pairs s
        USING old_rows o, unnest(patient_search_pairs(o.search_text)) w
        WHERE o.deleted_at IS NULL AND o.id IN (SELECT unnest(changed))
          AND s.puskesmas_id = o.puskesmas_id AND s.pair = w AND s.created_at = o.created_at AND s.patient_id = o.id;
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
        SELECT puskesmas_id, created_at, id FROM c WHERE patient_search_long_run(search_text)),
    pr AS (
        INSERT INTO patient_search_pairs (puskesmas_id, pair, created_at, patient_id)
        SELECT c.puskesmas_id, w, c.created_at, c.id FROM c, unnest(patient_search_pairs(c.search_text)) w)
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
    DELETE FROM patient_search_pairs s
    USING old_rows o, unnest(patient_search_pairs(o.search_text)) w
    WHERE o.deleted_at IS NULL AND s.puskesmas_id = o.puskesmas_id AND s.pair = w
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
    TRUNCATE patient_search_words, patient_search_pairs, patient_search_long_runs, patient_search_gram_counts,
             patient_search_day_changes, patient_search_kept, patient_search_kept_counts;
    DELETE FROM patient_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The pairs of the living patients there are.
INSERT INTO patient_search_pairs (puskesmas_id, pair, created_at, patient_id)
SELECT p.puskesmas_id, w, p.created_at, p.id
FROM patients p, unnest(patient_search_pairs(p.search_text)) w
WHERE p.deleted_at IS NULL
ORDER BY 1, 2, 3, 4
ON CONFLICT DO NOTHING;
