-- A search for a piece of a number (a NIK, a phone, a BPJS or record
-- number) finds its rows through the runs of five digits they hold.
--
-- The trigram index narrows such a search poorly: there are only a thousand
-- digit trigrams, so each is held by a large share of the register, and the
-- shared openings of numbers (a region's code, a network's prefix, padding
-- zeros) are held by nearly every patient. Five digits make a hundred
-- thousand grams, most of them held by few patients; an index of them finds
-- a number's fragment of five digits or more from its rarest grams.
--
-- patient_search_digit_grams gives each distinct run of five digits within
-- the runs of digits of a text, as the number it spells. A text that holds
-- a fragment of digits holds it within one run of digits, so its grams
-- include every gram of the fragment: the server asks for rows whose grams
-- contain the fragment's, then checks the fragment itself.

CREATE OR REPLACE FUNCTION patient_search_digit_grams(t text) RETURNS integer[]
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT COALESCE(array_agg(DISTINCT substr(r[1], i, 5)::integer), '{}')
  FROM regexp_matches(t, '[0-9]{5,}', 'g') AS r, generate_series(1, length(r[1]) - 4) AS i
$$;

SET LOCAL maintenance_work_mem = '256MB';

CREATE INDEX IF NOT EXISTS idx_patients_search_digit_grams ON patients
    USING gin (patient_search_digit_grams(search_text)) WHERE deleted_at IS NULL;
