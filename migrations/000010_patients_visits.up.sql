-- The patient register, the visits and the daily queue, with the functions
-- that draw medical record, visit and queue numbers.

-- Keeps updated_at current on every change of a patient or visit row.
CREATE OR REPLACE FUNCTION patients_visits_touch_updated_at() RETURNS trigger AS $$
BEGIN
    NEW.updated_at = NOW();
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

-- ---------------------------------------------------------------- patients

CREATE TABLE IF NOT EXISTS patients (
    id                          UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id                UUID         NOT NULL REFERENCES puskesmas (id),
    medical_record_number       VARCHAR(30)  NOT NULL,
    bpjs_number                 TEXT,
    bpjs_fktp_code              TEXT,
    bpjs_fktp_name              TEXT,
    nik                         TEXT,
    full_name                   TEXT         NOT NULL,
    birth_place                 TEXT,
    birth_date                  DATE,
    gender                      TEXT,
    blood_type                  TEXT,
    rhesus                      TEXT,
    phone                       TEXT,
    phone_alt                   TEXT,
    email                       TEXT,
    address                     TEXT,
    rt                          TEXT,
    rw                          TEXT,
    village_code                TEXT,
    district_code               TEXT,
    regency_code                TEXT,
    province_code               TEXT,
    postal_code                 TEXT,
    emergency_contact_name      TEXT,
    emergency_contact_phone     TEXT,
    emergency_contact_relation  TEXT,
    marital_status              TEXT,
    education_level             TEXT,
    employment_status           TEXT,
    religion                    TEXT,
    ethnicity                   TEXT,
    insurance_type              TEXT         NOT NULL DEFAULT 'none',
    insurance_number            TEXT,
    insurance_name              TEXT,
    mother_name                 TEXT,
    father_name                 TEXT,
    spouse_name                 TEXT,
    -- The patient portal's account.
    username                    TEXT,
    password_hash               TEXT,
    email_verified              BOOLEAN      NOT NULL DEFAULT FALSE,
    phone_verified              BOOLEAN      NOT NULL DEFAULT FALSE,
    portal_enabled              BOOLEAN      NOT NULL DEFAULT FALSE,
    last_login_at               TIMESTAMPTZ,
    is_active                   BOOLEAN      NOT NULL DEFAULT TRUE,
    is_deceased                 BOOLEAN      NOT NULL DEFAULT FALSE,
    deceased_at                 TIMESTAMPTZ,
    deleted_at                  TIMESTAMPTZ,
    created_at                  TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at                  TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by                  UUID,
    updated_by                  UUID
);

-- Numbers are never reused within a health centre, deleted rows included.
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_puskesmas_mrn ON patients (puskesmas_id, medical_record_number);
-- A NIK or BPJS number belongs to one living patient of a health centre. The
-- register looks first and answers 409; these keep two simultaneous
-- registrations from both taking the number.
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_puskesmas_nik ON patients (puskesmas_id, nik)
    WHERE deleted_at IS NULL AND nik IS NOT NULL AND nik <> '';
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_puskesmas_bpjs ON patients (puskesmas_id, bpjs_number)
    WHERE deleted_at IS NULL AND bpjs_number IS NOT NULL AND bpjs_number <> '';
CREATE INDEX IF NOT EXISTS idx_patients_puskesmas_created ON patients (puskesmas_id, created_at DESC)
    WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_patients_full_name_trgm ON patients USING gin (full_name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_patients_username ON patients (username) WHERE username IS NOT NULL;

DROP TRIGGER IF EXISTS trg_patients_updated_at ON patients;
CREATE TRIGGER trg_patients_updated_at BEFORE UPDATE ON patients
    FOR EACH ROW EXECUTE FUNCTION patients_visits_touch_updated_at();

-- ---------------------------------------------------------------- visits

CREATE TABLE IF NOT EXISTS visits (
    id                        UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id              UUID             NOT NULL REFERENCES puskesmas (id),
    patient_id                UUID             NOT NULL REFERENCES patients (id),
    poli_id                   UUID             NOT NULL REFERENCES polis (id),
    visit_number              VARCHAR(30)      NOT NULL,
    visit_date                DATE             NOT NULL,
    visit_type                VARCHAR(20)      NOT NULL DEFAULT 'outpatient',
    visit_status              VARCHAR(20)      NOT NULL DEFAULT 'registered',
    queue_number              INTEGER,
    estimated_time            TIMESTAMPTZ,
    called_at                 TIMESTAMPTZ,
    served_at                 TIMESTAMPTZ,
    completed_at              TIMESTAMPTZ,
    bpjs_referral_number      TEXT,
    bpjs_referral_date        DATE,
    bpjs_referral_fkrtl_code  TEXT,
    bpjs_referral_fkrtl_name  TEXT,
    -- A staff member; stored as sent.
    doctor_id                 UUID,
    chief_complaint           TEXT,
    payment_status            VARCHAR(20)      NOT NULL DEFAULT 'unpaid',
    total_amount              DOUBLE PRECISION NOT NULL DEFAULT 0,
    paid_amount               DOUBLE PRECISION NOT NULL DEFAULT 0,
    notes                     TEXT,
    outcome_status            TEXT,
    outcome_notes             TEXT,
    outcome_at                TIMESTAMPTZ,
    -- An ICD-10 code (icd10_codes.code), stored as sent without a check.
    final_diagnosis_id        TEXT,
    final_diagnosis_notes     TEXT,
    created_at                TIMESTAMPTZ      NOT NULL DEFAULT NOW(),
    updated_at                TIMESTAMPTZ      NOT NULL DEFAULT NOW(),
    created_by                UUID,
    updated_by                UUID
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_visits_puskesmas_number ON visits (puskesmas_id, visit_number);
CREATE INDEX IF NOT EXISTS idx_visits_puskesmas_date ON visits (puskesmas_id, visit_date);
CREATE INDEX IF NOT EXISTS idx_visits_puskesmas_created ON visits (puskesmas_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_visits_patient ON visits (patient_id, visit_date DESC);
CREATE INDEX IF NOT EXISTS idx_visits_poli_date ON visits (poli_id, visit_date);

DROP TRIGGER IF EXISTS trg_visits_updated_at ON visits;
CREATE TRIGGER trg_visits_updated_at BEFORE UPDATE ON visits
    FOR EACH ROW EXECUTE FUNCTION patients_visits_touch_updated_at();

-- One row per registered visit, written with it and never changed.
CREATE TABLE IF NOT EXISTS visit_queues (
    id             UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id   UUID         NOT NULL REFERENCES puskesmas (id),
    visit_id       UUID         NOT NULL REFERENCES visits (id),
    poli_id        UUID         NOT NULL REFERENCES polis (id),
    queue_date     DATE         NOT NULL,
    queue_number   INTEGER      NOT NULL,
    queue_status   VARCHAR(20)  NOT NULL DEFAULT 'registered',
    registered_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    called_at      TIMESTAMPTZ,
    served_at      TIMESTAMPTZ,
    completed_at   TIMESTAMPTZ,
    doctor_id      UUID,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_visit_queues_visit ON visit_queues (visit_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_visit_queues_number
    ON visit_queues (puskesmas_id, poli_id, queue_date, queue_number);

-- ---------------------------------------------------------------- numbering

-- The last number drawn of each sequence. A sequence is a kind of number
-- for one health centre (and, for queue numbers, one clinic) in one period.
-- Drawing is one INSERT ... ON CONFLICT DO UPDATE ... RETURNING, which takes
-- the row lock: simultaneous callers of one sequence wait for each other and
-- never get the same number. A number drawn by a transaction that rolls back
-- is given back with it; one drawn on its own stays used.
CREATE TABLE IF NOT EXISTS patient_visit_counters (
    kind          VARCHAR(10)  NOT NULL,  -- 'mrn', 'visit' or 'queue'
    puskesmas_id  UUID         NOT NULL,
    -- The clinic of a queue sequence; the all-zero UUID for the others.
    poli_id       UUID         NOT NULL DEFAULT '00000000-0000-0000-0000-000000000000',
    period        VARCHAR(10)  NOT NULL,  -- 'YYYY' for 'mrn', 'YYYY-MM-DD' for 'visit' and 'queue'
    last_value    BIGINT       NOT NULL,
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (kind, puskesmas_id, poli_id, period)
);

CREATE OR REPLACE FUNCTION patient_visit_counter_next(p_kind TEXT, p_puskesmas_id UUID, p_poli_id UUID,
                                                      p_period TEXT) RETURNS BIGINT AS $$
    INSERT INTO patient_visit_counters AS c (kind, puskesmas_id, poli_id, period, last_value)
    VALUES (p_kind, p_puskesmas_id, p_poli_id, p_period, 1)
    ON CONFLICT (kind, puskesmas_id, poli_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value;
$$ LANGUAGE sql VOLATILE;

-- A whole number padded with zeros to at least the given width (never cut).
CREATE OR REPLACE FUNCTION patient_visit_pad(p_value BIGINT, p_width INTEGER) RETURNS TEXT AS $$
    SELECT CASE WHEN length(p_value::text) >= p_width THEN p_value::text
                ELSE lpad(p_value::text, p_width, '0') END;
$$ LANGUAGE sql IMMUTABLE;

-- Medical record number of a health centre: "RM" + the current year + a
-- running number of at least six digits that starts again at 1 every year,
-- e.g. RM2025000042. The year is that of the database clock in its time zone.
CREATE OR REPLACE FUNCTION get_next_mrn(p_puskesmas_id UUID) RETURNS TEXT AS $$
DECLARE
    v_year TEXT := to_char(CURRENT_DATE, 'YYYY');
BEGIN
    RETURN 'RM' || v_year ||
           patient_visit_pad(patient_visit_counter_next('mrn', p_puskesmas_id,
                                                        '00000000-0000-0000-0000-000000000000', v_year), 6);
END;
$$ LANGUAGE plpgsql VOLATILE;

-- Visit number of a health centre on a visit date ("YYYY-MM-DD"): "V" + the
-- date as YYYYMMDD + "-" + a running number of at least four digits that
-- starts at 1 on each date, e.g. V20250303-0007.
CREATE OR REPLACE FUNCTION get_next_visit_number(p_puskesmas_id UUID, p_date TEXT) RETURNS TEXT AS $$
DECLARE
    v_date DATE := p_date::date;
BEGIN
    RETURN 'V' || to_char(v_date, 'YYYYMMDD') || '-' ||
           patient_visit_pad(patient_visit_counter_next('visit', p_puskesmas_id,
                                                        '00000000-0000-0000-0000-000000000000',
                                                        to_char(v_date, 'YYYY-MM-DD')), 4);
END;
$$ LANGUAGE plpgsql VOLATILE;

-- Queue number of a clinic of a health centre on a date ("YYYY-MM-DD"):
-- 1, 2, 3 ... starting at 1 on each date.
CREATE OR REPLACE FUNCTION get_next_queue_number(p_puskesmas_id UUID, p_poli_id UUID, p_date TEXT)
    RETURNS INTEGER AS $$
DECLARE
    v_date DATE := p_date::date;
BEGIN
    RETURN patient_visit_counter_next('queue', p_puskesmas_id, p_poli_id, to_char(v_date, 'YYYY-MM-DD'))::integer;
END;
$$ LANGUAGE plpgsql VOLATILE;
