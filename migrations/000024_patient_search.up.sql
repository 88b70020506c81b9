-- The patient search at a million patients. A fragment is looked for in five
-- columns (name, record, NIK, BPJS and phone numbers) with ILIKE, which in
-- this database's encoding is LIKE over lower() of both sides. The five
-- columns are kept lower-cased in one column, a newline between them, by the
-- database itself on every insert, update and import (a generated column):
--   - a fragment that holds no wildcard (% _), escape (\) or newline is found
--     in one of the columns exactly when it is found in search_text, so the
--     search is one LIKE over one column instead of five ILIKEs;
--   - for any other fragment, a match in search_text is a necessary
--     condition, checked first, and the five ILIKEs stay the exact test.
ALTER TABLE patients ADD COLUMN IF NOT EXISTS search_text text GENERATED ALWAYS AS (
    lower(COALESCE(full_name, '')) || E'\n' || lower(COALESCE(medical_record_number::text, '')) || E'\n' ||
    lower(COALESCE(nik, '')) || E'\n' || lower(COALESCE(bpjs_number, '')) || E'\n' || lower(COALESCE(phone, '')))
    STORED;

-- The rows that hold a rare fragment, wherever they are in the register.
CREATE INDEX IF NOT EXISTS idx_patients_search_text_trgm ON patients USING gin (search_text gin_trgm_ops)
    WHERE deleted_at IS NULL;

-- The newest rows with their search text, read from the index alone: a
-- common fragment fills the first page from the newest entries without
-- reading the table.
CREATE INDEX IF NOT EXISTS idx_patients_live_created_search ON patients (puskesmas_id, created_at, id)
    INCLUDE (search_text) WHERE deleted_at IS NULL;

-- The single-column trigram indexes served the five ILIKEs, which now go
-- through search_text.
DROP INDEX IF EXISTS idx_patients_full_name_trgm;
DROP INDEX IF EXISTS idx_patients_mrn_trgm;
DROP INDEX IF EXISTS idx_patients_nik_trgm;
DROP INDEX IF EXISTS idx_patients_bpjs_trgm;
DROP INDEX IF EXISTS idx_patients_phone_trgm;
