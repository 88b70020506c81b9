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

-- The triggers are statement-level, over the transition tables, as the
-- register's counters: a bulk insert or import is a few set operations.

-- Whether an update changed what a row's entries are made of.
CREATE OR REPLACE FUNCTION patient_search_words_changed(o patients, n patients) RETURNS boolean AS $$
    SELECT n.id IS NULL OR o.deleted_at IS DISTINCT FROM n.deleted_at OR o.search_text IS DISTINCT FROM n.search_text
        OR o.puskesmas_id IS DISTINCT FROM n.puskesmas_id OR o.created_at IS DISTINCT FROM n.created_at
$$ LANGUAGE sql IMMUTABLE;

-- The entries of the rows written, with their new words. An update first
-- takes away the entries of the rows it changed; the rows it left alone
-- already have theirs.
CREATE OR REPLACE FUNCTION patient_search_words_on_write() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'UPDATE' THEN
        DELETE FROM patient_search_words s
        USING old_rows o LEFT JOIN new_rows n ON n.id = o.id, unnest(patient_search_words(o.search_text)) w
        WHERE o.deleted_at IS NULL AND patient_search_words_changed(o, n)
          AND s.puskesmas_id = o.puskesmas_id AND s.word = w AND s.created_at = o.created_at AND s.patient_id = o.id;
        DELETE FROM patient_search_long_runs l
        USING old_rows o LEFT JOIN new_rows n ON n.id = o.id
        WHERE patient_search_words_changed(o, n)
          AND l.puskesmas_id = o.puskesmas_id AND l.created_at = o.created_at AND l.patient_id = o.id;
    END IF;
    WITH e AS (
        SELECT n.puskesmas_id, w AS word, n.created_at, n.id
        FROM new_rows n, unnest(patient_search_words(n.search_text)) w
        WHERE n.deleted_at IS NULL),
    d AS (
        INSERT INTO patient_search_dictionary (puskesmas_id, word)
        SELECT x.puskesmas_id, x.word FROM (SELECT DISTINCT puskesmas_id, word FROM e) x
        WHERE NOT EXISTS (SELECT 1 FROM patient_search_dictionary d
                          WHERE d.puskesmas_id = x.puskesmas_id AND d.word = x.word)),
    l AS (
        INSERT INTO patient_search_long_runs (puskesmas_id, created_at, patient_id)
        SELECT puskesmas_id, created_at, id FROM new_rows
        WHERE deleted_at IS NULL AND patient_search_long_run(search_text)
        ON CONFLICT DO NOTHING)
    INSERT INTO patient_search_words (puskesmas_id, word, created_at, patient_id) SELECT * FROM e
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- The entries of the rows deleted.
CREATE OR REPLACE FUNCTION patient_search_words_on_delete() RETURNS trigger AS $$
BEGIN
    DELETE FROM patient_search_words s
    USING old_rows o, unnest(patient_search_words(o.search_text)) w
    WHERE o.deleted_at IS NULL AND s.puskesmas_id = o.puskesmas_id AND s.word = w
      AND s.created_at = o.created_at AND s.patient_id = o.id;
    DELETE FROM patient_search_long_runs l USING old_rows o
    WHERE l.puskesmas_id = o.puskesmas_id AND l.created_at = o.created_at AND l.patient_id = o.id;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

CREATE OR REPLACE FUNCTION patient_search_words_on_truncate() RETURNS trigger AS $$
BEGIN
    TRUNCATE patient_search_words, patient_search_long_runs;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_patient_search_words_insert ON patients;
CREATE TRIGGER trg_patient_search_words_insert AFTER INSERT ON patients
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_search_words_on_write();
DROP TRIGGER IF EXISTS trg_patient_search_words_delete ON patients;
CREATE TRIGGER trg_patient_search_words_delete AFTER DELETE ON patients
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION patient_search_words_on_delete();
DROP TRIGGER IF EXISTS trg_patient_search_words_update ON patients;
CREATE TRIGGER trg_patient_search_words_update AFTER UPDATE ON patients
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
    EXECUTE FUNCTION patient_search_words_on_write();
DROP TRIGGER IF EXISTS trg_patient_search_words_truncate ON patients;
CREATE TRIGGER trg_patient_search_words_truncate AFTER TRUNCATE ON patients
    FOR EACH STATEMENT EXECUTE FUNCTION patient_search_words_on_truncate();

-- The register's counter triggers fire after these (AFTER triggers fire in
-- the order of their names): a counter row stays locked from its update to
-- the end of the transaction, so nothing else of the statement should run
-- while concurrent registrations of the centre wait on it.
ALTER TRIGGER trg_patient_counts_insert ON patients RENAME TO trg_z_patient_counts_insert;
ALTER TRIGGER trg_patient_counts_delete ON patients RENAME TO trg_z_patient_counts_delete;
ALTER TRIGGER trg_patient_counts_update ON patients RENAME TO trg_z_patient_counts_update;
ALTER TRIGGER trg_patient_counts_truncate ON patients RENAME TO trg_z_patient_counts_truncate;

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
