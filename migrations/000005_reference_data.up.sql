-- Reference data that staff and the clinical areas look up: the
-- administrative regions in four levels, the ICD-10 diagnosis codes and the
-- ICD-9-CM procedure codes, the laboratory tests and the medicine references
-- with their vocabularies. The rows come with the seed files 000005a (regions),
-- 000005b (ICD) and 000005c (laboratory and medicines); only the two ICD tables
-- are written by the service, through the imports.
--
-- Searches compare with ILIKE '%term%'; the trigram indexes serve them.

-- ---------------------------------------------------------------- regions
-- Codes are the national region codes without dots: province "32",
-- regency "3273", district "327302", village "3273021004".

CREATE TABLE IF NOT EXISTS provinces (
    code        VARCHAR(2)   PRIMARY KEY,
    name        VARCHAR(100) NOT NULL,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_provinces_name ON provinces (name);

CREATE TABLE IF NOT EXISTS regencies (
    code           VARCHAR(4)   PRIMARY KEY,
    province_code  VARCHAR(2)   NOT NULL REFERENCES provinces (code),
    name           VARCHAR(100) NOT NULL,
    -- "Kabupaten" or "Kota".
    type           VARCHAR(20)  NOT NULL,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_regencies_province_name ON regencies (province_code, name);

CREATE TABLE IF NOT EXISTS districts (
    code          VARCHAR(6)   PRIMARY KEY,
    regency_code  VARCHAR(4)   NOT NULL REFERENCES regencies (code),
    name          VARCHAR(100) NOT NULL,
    created_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_districts_regency_name ON districts (regency_code, name);

CREATE TABLE IF NOT EXISTS villages (
    code           VARCHAR(10)  PRIMARY KEY,
    district_code  VARCHAR(6)   NOT NULL REFERENCES districts (code),
    name           VARCHAR(100) NOT NULL,
    postal_code    VARCHAR(5),
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_villages_district_name ON villages (district_code, name);
CREATE INDEX IF NOT EXISTS idx_villages_name ON villages (name);
CREATE INDEX IF NOT EXISTS idx_villages_name_trgm ON villages USING gin (name gin_trgm_ops);

-- ---------------------------------------------------------------- ICD-10

CREATE TABLE IF NOT EXISTS icd10_chapters (
    id           INTEGER      PRIMARY KEY,
    code         VARCHAR(10)  NOT NULL UNIQUE,   -- roman numeral: I .. XXII
    name         TEXT         NOT NULL,
    name_id      TEXT,
    description  TEXT,                           -- the range of categories, "A00-B99"
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS icd10_blocks (
    id          INTEGER      PRIMARY KEY,
    chapter_id  INTEGER      NOT NULL REFERENCES icd10_chapters (id),
    code_range  VARCHAR(10)  NOT NULL UNIQUE,    -- "A00-A09"
    name        TEXT         NOT NULL,
    name_id     TEXT,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_icd10_blocks_chapter_id ON icd10_blocks (chapter_id);

CREATE TABLE IF NOT EXISTS icd10_codes (
    code         VARCHAR(10)  NOT NULL,
    block_id     INTEGER      REFERENCES icd10_blocks (id),
    parent_code  VARCHAR(10),
    name         TEXT         NOT NULL,
    name_id      TEXT,
    description  TEXT,
    -- Codes that an import creates count as billable.
    is_billable  BOOLEAN      NOT NULL DEFAULT TRUE,
    is_active    BOOLEAN      NOT NULL DEFAULT TRUE,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT icd10_codes_pkey PRIMARY KEY (code),
    CONSTRAINT icd10_codes_parent_fkey FOREIGN KEY (parent_code) REFERENCES icd10_codes (code)
        DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS idx_icd10_codes_block_id ON icd10_codes (block_id);
CREATE INDEX IF NOT EXISTS idx_icd10_codes_parent_code ON icd10_codes (parent_code);
CREATE INDEX IF NOT EXISTS idx_icd10_codes_active_code ON icd10_codes (code) WHERE is_active;
CREATE INDEX IF NOT EXISTS idx_icd10_codes_code_trgm ON icd10_codes USING gin (code gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_icd10_codes_name_trgm ON icd10_codes USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_icd10_codes_name_id_trgm ON icd10_codes USING gin (name_id gin_trgm_ops);

-- ---------------------------------------------------------------- ICD-9-CM

CREATE TABLE IF NOT EXISTS icd9cm_chapters (
    id           INTEGER      PRIMARY KEY,
    code         VARCHAR(10)  NOT NULL UNIQUE,   -- the range of categories, "00" or "01-05"
    name         TEXT         NOT NULL,
    name_id      TEXT,
    description  TEXT,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS icd9cm_codes (
    code         VARCHAR(10)  NOT NULL,
    chapter_id   INTEGER      REFERENCES icd9cm_chapters (id),
    parent_code  VARCHAR(10),
    name         TEXT         NOT NULL,
    name_id      TEXT,
    is_active    BOOLEAN      NOT NULL DEFAULT TRUE,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT icd9cm_codes_pkey PRIMARY KEY (code),
    CONSTRAINT icd9cm_codes_parent_fkey FOREIGN KEY (parent_code) REFERENCES icd9cm_codes (code)
        DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_chapter_id ON icd9cm_codes (chapter_id);
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_parent_code ON icd9cm_codes (parent_code);
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_active_code ON icd9cm_codes (code) WHERE is_active;
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_code_trgm ON icd9cm_codes USING gin (code gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_name_trgm ON icd9cm_codes USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_icd9cm_codes_name_id_trgm ON icd9cm_codes USING gin (name_id gin_trgm_ops);

-- ---------------------------------------------------------------- laboratory

CREATE TABLE IF NOT EXISTS lab_categories (
    id           UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code         VARCHAR(20)  NOT NULL UNIQUE,
    name         VARCHAR(100) NOT NULL,
    description  TEXT,
    sort_order   INTEGER      NOT NULL DEFAULT 0,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_lab_categories_sort ON lab_categories (sort_order, name);

CREATE TABLE IF NOT EXISTS lab_tests (
    id                  UUID              PRIMARY KEY DEFAULT uuid_generate_v4(),
    category_id         UUID              REFERENCES lab_categories (id),
    code                VARCHAR(30)       NOT NULL UNIQUE,
    name                VARCHAR(200)      NOT NULL,
    name_id             VARCHAR(200),
    specimen_type       VARCHAR(50),
    specimen_volume     VARCHAR(50),
    specimen_container  VARCHAR(100),
    -- "numeric", "text" or "option" (one of result_options).
    result_type         VARCHAR(20)       NOT NULL DEFAULT 'numeric'
                        CHECK (result_type IN ('numeric', 'text', 'option')),
    unit                VARCHAR(50),
    decimal_places      INTEGER           NOT NULL DEFAULT 0,
    reference_min       DOUBLE PRECISION,
    reference_max       DOUBLE PRECISION,
    reference_text      TEXT,
    critical_low        DOUBLE PRECISION,
    critical_high       DOUBLE PRECISION,
    result_options      TEXT[],
    base_price          DOUBLE PRECISION  NOT NULL DEFAULT 0,
    is_active           BOOLEAN           NOT NULL DEFAULT TRUE,
    sort_order          INTEGER           NOT NULL DEFAULT 0,
    created_at          TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_lab_tests_category_id ON lab_tests (category_id);
CREATE INDEX IF NOT EXISTS idx_lab_tests_active_sort ON lab_tests (sort_order, name) WHERE is_active;
CREATE INDEX IF NOT EXISTS idx_lab_tests_code_trgm ON lab_tests USING gin (code gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_lab_tests_name_trgm ON lab_tests USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_lab_tests_name_id_trgm ON lab_tests USING gin (name_id gin_trgm_ops);

-- Reference ranges that depend on sex or age; a test's own range applies
-- where none of these matches.
CREATE TABLE IF NOT EXISTS lab_test_references (
    id              UUID              PRIMARY KEY DEFAULT uuid_generate_v4(),
    test_id         UUID              NOT NULL REFERENCES lab_tests (id) ON DELETE CASCADE,
    gender          VARCHAR(1)        CHECK (gender IN ('L', 'P')),
    age_min_months  INTEGER,
    age_max_months  INTEGER,
    reference_min   DOUBLE PRECISION,
    reference_max   DOUBLE PRECISION,
    reference_text  TEXT,
    created_at      TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_lab_test_references_test_id ON lab_test_references (test_id);

-- ---------------------------------------------------------------- medicines

CREATE TABLE IF NOT EXISTS medicine_categories (
    id           UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code         VARCHAR(20)  NOT NULL UNIQUE,
    name         VARCHAR(100) NOT NULL,
    description  TEXT,
    sort_order   INTEGER      NOT NULL DEFAULT 0,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS medicine_forms (
    id          UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code        VARCHAR(20)  NOT NULL UNIQUE,
    name        VARCHAR(100) NOT NULL,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS medicine_units (
    id          UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code        VARCHAR(20)  NOT NULL UNIQUE,
    name        VARCHAR(100) NOT NULL,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS medicine_frequencies (
    id              UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code            VARCHAR(20)  NOT NULL UNIQUE,
    name            VARCHAR(100) NOT NULL,
    times_per_day   INTEGER,
    interval_hours  INTEGER,
    instruction     TEXT,
    created_at      TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS medicine_routes (
    id          UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    code        VARCHAR(20)  NOT NULL UNIQUE,
    name        VARCHAR(100) NOT NULL,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS medicine_references (
    id               UUID          PRIMARY KEY DEFAULT uuid_generate_v4(),
    code             VARCHAR(30)   NOT NULL UNIQUE,
    name             VARCHAR(200)  NOT NULL,
    generic_name     VARCHAR(200),
    category_id      UUID          REFERENCES medicine_categories (id),
    form_id          UUID          REFERENCES medicine_forms (id),
    strength         VARCHAR(50),
    unit_id          UUID          REFERENCES medicine_units (id),
    is_fornas        BOOLEAN       NOT NULL DEFAULT FALSE,
    is_generik       BOOLEAN       NOT NULL DEFAULT FALSE,
    is_narkotika     BOOLEAN       NOT NULL DEFAULT FALSE,
    is_psikotropika  BOOLEAN       NOT NULL DEFAULT FALSE,
    is_prekursor     BOOLEAN       NOT NULL DEFAULT FALSE,
    is_obat_keras    BOOLEAN       NOT NULL DEFAULT FALSE,
    manufacturer     VARCHAR(200),
    description      TEXT,
    is_active        BOOLEAN       NOT NULL DEFAULT TRUE,
    created_at       TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    updated_at       TIMESTAMPTZ   NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_medicine_references_category_id ON medicine_references (category_id);
CREATE INDEX IF NOT EXISTS idx_medicine_references_active_name ON medicine_references (name) WHERE is_active;
CREATE INDEX IF NOT EXISTS idx_medicine_references_code_trgm ON medicine_references USING gin (code gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_medicine_references_name_trgm ON medicine_references USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_medicine_references_generic_name_trgm
    ON medicine_references USING gin (generic_name gin_trgm_ops);
