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

-- The pairs follow the register in triggers of their own, one per statement
-- over the transition tables as the register's are, and fired before them
-- (triggers of one event fire in the order of their names): the register's
-- counters stay last, locked for as short a time as before. An update takes
-- away the pairs of the rows it changed as the word index sees them
-- (patient_search_words_changed) and adds theirs anew.
CREATE OR REPLACE FUNCTION patient_search_pairs_on_change() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO patient_search_pairs (puskesmas_id, pair, created_at, patient_id)
        SELECT n.puskesmas_id, w, n.created_at, n.id
        FROM new_rows n, unnest(patient_search_pairs(n.search_text)) w
        WHERE n.deleted_at IS NULL;
    ELSIF TG_OP = 'DELETE' THEN
        DELETE FROM patient_search_pairs s
        USING old_rows o, unnest(patient_search_pairs(o.search_text)) w
        WHERE o.deleted_at IS NULL
          AND s.puskesmas_id = o.puskesmas_id AND s.pair = w AND s.created_at = o.created_at AND s.patient_id = o.id;
    ELSE
        DELETE FROM patient_search_pairs s
        USING old_rows o LEFT JOIN new_rows n ON n.id = o.id, unnest(patient_search_pairs(o.search_text)) w
        WHERE o.deleted_at IS NULL AND patient_search_words_changed(o, n)
          AND s.puskesmas_id = o.puskesmas_id AND s.pair = w AND s.created_at = o.created_at AND s.patient_id = o.id;
        INSERT INTO patient_search_pairs (puskesmas_id, pair, created_at, patient_id)
        SELECT n.puskesmas_id, w, n.created_at, n.id
        FROM new_rows n LEFT JOIN old_rows o ON o.id = n.id, unnest(patient_search_pairs(n.search_text)) w
        WHERE n.deleted_at IS NULL AND (o.id IS NULL OR patient_search_words_changed(o, n));
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_search_pairs_on_truncate() RETURNS trigger AS $$
BEGIN
    TRUNCATE patient_search_pairs;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_patient_pairs_insert ON patients;
CREATE TRIGGER trg_patient_pairs_insert AFTER INSERT ON patients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_search_pairs_on_change();
DROP TRIGGER IF EXISTS trg_patient_pairs_delete ON patients;
CREATE TRIGGER trg_patient_pairs_delete AFTER DELETE ON patients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_search_pairs_on_change();
DROP TRIGGER IF EXISTS trg_patient_pairs_update ON patients;
CREATE TRIGGER trg_patient_pairs_update AFTER UPDATE ON patients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION patient_search_pairs_on_change();
DROP TRIGGER IF EXISTS trg_patient_pairs_truncate ON patients;
CREATE TRIGGER trg_patient_pairs_truncate AFTER TRUNCATE ON patients
    FOR EACH STATEMENT EXECUTE FUNCTION patient_search_pairs_on_truncate();

-- The pairs of the living patients there are.
INSERT INTO patient_search_pairs (puskesmas_id, pair, created_at, patient_id)
SELECT p.puskesmas_id, w, p.created_at, p.id
FROM patients p, unnest(patient_search_pairs(p.search_text)) w
WHERE p.deleted_at IS NULL
ORDER BY 1, 2, 3, 4
ON CONFLICT DO NOTHING;
