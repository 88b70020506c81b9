-- The patient search by the words of the register, in time order.
--
-- A fragment made of letters a-z only is found in search_text exactly when it
-- is found in one of the runs of letters a-z there (its words). The words of
-- every living patient are kept with the patient's creation time, in an index
-- ordered by (centre, word, creation time, id). So
--   - the newest patients holding such a fragment are the newest entries of
--     the few words that hold it, read from the index alone, however many
--     rows match and however far back they are;
--   - the exact number of patients holding it is a merge of those words'
--     entries, from the index alone.
-- A run of more than 100 letters is not kept as a word: its patient is kept
-- in patient_search_long_runs instead, and a search checks the search_text
-- of those patients itself.

-- The distinct words of a search text.
CREATE OR REPLACE FUNCTION patient_search_words(t text) RETURNS text[] AS $$
    SELECT ARRAY(
        SELECT DISTINCT m[1]
        FROM regexp_matches(t, '(?<![abcdefghijklmnopqrstuvwxyz])([abcdefghijklmnopqrstuvwxyz]{1,100})(?![abcdefghijklmnopqrstuvwxyz])', 'g') m)
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE;

-- Whether a search text holds a run of letters too long to keep as a word.
CREATE OR REPLACE FUNCTION patient_search_long_run(t text) RETURNS boolean AS $$
    SELECT t ~ '[abcdefghijklmnopqrstuvwxyz]{101}'
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE;

CREATE TABLE IF NOT EXISTS patient_search_words (
    puskesmas_id uuid        NOT NULL,
    word         text        NOT NULL,
    created_at   timestamptz NOT NULL,
    patient_id   uuid        NOT NULL,
    PRIMARY KEY (puskesmas_id, word, created_at, patient_id)
);

CREATE TABLE IF NOT EXISTS patient_search_long_runs (
    puskesmas_id uuid        NOT NULL,
    created_at   timestamptz NOT NULL,
    patient_id   uuid        NOT NULL,
    PRIMARY KEY (puskesmas_id, created_at, patient_id)
);

-- Every word a centre's patients have held: where a search looks up the words
-- that hold its fragment. A word is added when it is first seen and never
-- removed (a word no patient holds any more has no entries). Two transactions
-- that see a new word at once may both add it, so it has no unique key and
-- readers take distinct words: no writer ever waits on another here.
CREATE TABLE IF NOT EXISTS patient_search_dictionary (
    puskesmas_id uuid NOT NULL,
    word         text NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patient_search_dictionary ON patient_search_dictionary (puskesmas_id, word);

-- The register's triggers keep the word index and the centres' counters
-- (see the list speed migration) together: one statement-level trigger per
-- event, over the transition tables, so a bulk insert or import is a few set
-- operations and a one-row write pays for one trigger. The words come first:
-- a counter row stays locked from its update to the end of the transaction,
-- and concurrent registrations of the centre wait on it meanwhile.

-- Whether an update changed what a row's entries are made of.
CREATE OR REPLACE FUNCTION patient_search_words_changed(o patients, n patients) RETURNS boolean AS $$
    SELECT n.id IS NULL OR o.deleted_at IS DISTINCT FROM n.deleted_at OR o.search_text IS DISTINCT FROM n.search_text
        OR o.puskesmas_id IS DISTINCT FROM n.puskesmas_id OR o.created_at IS DISTINCT FROM n.created_at
$$ LANGUAGE sql IMMUTABLE;

-- Inserts and updates: an update takes away the entries of the rows it
-- changed and adds theirs anew; the rows it left alone keep theirs.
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
        PERFORM patient_counts_apply(c.puskesmas_id, c.n)
        FROM (SELECT puskesmas_id, count(*) AS n FROM new_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    ELSE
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
    PERFORM patient_counts_apply(c.puskesmas_id, -c.n)
    FROM (SELECT puskesmas_id, count(*) AS n FROM old_rows WHERE deleted_at IS NULL GROUP BY puskesmas_id) c;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_register_on_truncate() RETURNS trigger AS $$
BEGIN
    TRUNCATE patient_search_words, patient_search_long_runs;
    DELETE FROM patient_counts;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_patient_counts_insert ON patients;
DROP TRIGGER IF EXISTS trg_patient_counts_delete ON patients;
DROP TRIGGER IF EXISTS trg_patient_counts_update ON patients;
DROP TRIGGER IF EXISTS trg_patient_counts_truncate ON patients;
DROP FUNCTION IF EXISTS patient_counts_on_insert();
DROP FUNCTION IF EXISTS patient_counts_on_delete();
DROP FUNCTION IF EXISTS patient_counts_on_update();
DROP FUNCTION IF EXISTS patient_counts_on_truncate();

DROP TRIGGER IF EXISTS trg_patient_register_insert ON patients;
CREATE TRIGGER trg_patient_register_insert AFTER INSERT ON patients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_register_on_write();
DROP TRIGGER IF EXISTS trg_patient_register_delete ON patients;
CREATE TRIGGER trg_patient_register_delete AFTER DELETE ON patients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_register_on_delete();
DROP TRIGGER IF EXISTS trg_patient_register_update ON patients;
CREATE TRIGGER trg_patient_register_update AFTER UPDATE ON patients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION patient_register_on_write();
DROP TRIGGER IF EXISTS trg_patient_register_truncate ON patients;
CREATE TRIGGER trg_patient_register_truncate AFTER TRUNCATE ON patients
    FOR EACH STATEMENT EXECUTE FUNCTION patient_register_on_truncate();

-- The patients already registered.
INSERT INTO patient_search_words (puskesmas_id, word, created_at, patient_id)
SELECT p.puskesmas_id, w, p.created_at, p.id
FROM patients p, unnest(patient_search_words(p.search_text)) w
WHERE p.deleted_at IS NULL
ON CONFLICT DO NOTHING;
INSERT INTO patient_search_long_runs (puskesmas_id, created_at, patient_id)
SELECT puskesmas_id, created_at, id FROM patients WHERE deleted_at IS NULL AND patient_search_long_run(search_text)
ON CONFLICT DO NOTHING;
INSERT INTO patient_search_dictionary (puskesmas_id, word)
SELECT DISTINCT s.puskesmas_id, s.word FROM patient_search_words s
WHERE NOT EXISTS (SELECT 1 FROM patient_search_dictionary d WHERE d.puskesmas_id = s.puskesmas_id AND d.word = s.word);
