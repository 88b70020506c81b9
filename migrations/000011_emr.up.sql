-- The electronic medical record of a visit: the SOAP record with its
-- signature, the vital signs, diagnoses and procedures.

-- ---------------------------------------------------------------- medical_records

CREATE TABLE IF NOT EXISTS medical_records (
    id                    UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id              UUID         NOT NULL REFERENCES visits (id),
    doctor_id             UUID,
    subjective            TEXT,
    objective             TEXT,
    assessment            TEXT,
    plan                  TEXT,
    physical_examination  TEXT,
    lab_notes             TEXT,
    radiology_notes       TEXT,
    other_notes           TEXT,
    status                TEXT         NOT NULL DEFAULT 'draft',
    signed_at             TIMESTAMPTZ,
    signed_by             UUID,
    created_at            TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by            UUID,
    updated_by            UUID
);

-- One record per visit: a second first save becomes the replace.
CREATE UNIQUE INDEX IF NOT EXISTS uq_medical_records_visit ON medical_records (visit_id);

-- ---------------------------------------------------------------- vital_signs

CREATE TABLE IF NOT EXISTS vital_signs (
    id                        UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id                  UUID         NOT NULL REFERENCES visits (id),
    temperature               DOUBLE PRECISION,
    blood_pressure_systolic   BIGINT,
    blood_pressure_diastolic  BIGINT,
    pulse                     BIGINT,
    respiratory_rate          BIGINT,
    oxygen_saturation         DOUBLE PRECISION,
    height                    DOUBLE PRECISION,
    weight                    DOUBLE PRECISION,
    bmi                       DOUBLE PRECISION,
    abdominal_circumference   DOUBLE PRECISION,
    pain_scale                BIGINT,
    recorded_at               TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    recorded_by               UUID,
    notes                     TEXT
);

CREATE INDEX IF NOT EXISTS idx_vital_signs_visit ON vital_signs (visit_id, recorded_at DESC);

-- ---------------------------------------------------------------- diagnoses

CREATE TABLE IF NOT EXISTS diagnoses (
    id                 UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id  UUID         NOT NULL REFERENCES medical_records (id),
    icd10_code         VARCHAR(10)  NOT NULL,
    diagnosis_type     TEXT         NOT NULL DEFAULT 'primary',
    description        TEXT,
    notes              TEXT,
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by         UUID
);

CREATE INDEX IF NOT EXISTS idx_diagnoses_record ON diagnoses (medical_record_id, diagnosis_type, created_at);
CREATE INDEX IF NOT EXISTS idx_diagnoses_icd10 ON diagnoses (icd10_code);

-- ---------------------------------------------------------------- procedures

CREATE TABLE IF NOT EXISTS procedures (
    id                 UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id  UUID         NOT NULL REFERENCES medical_records (id),
    icd9cm_code        VARCHAR(10)  NOT NULL,
    description        TEXT,
    notes              TEXT,
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by         UUID
);

CREATE INDEX IF NOT EXISTS idx_procedures_record ON procedures (medical_record_id, created_at);

-- ---------------------------------------------------------------- prescriptions

CREATE TABLE IF NOT EXISTS prescriptions (
    id                   UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id             UUID         NOT NULL REFERENCES visits (id),
    medical_record_id    UUID         REFERENCES medical_records (id),
    prescription_number  VARCHAR(40)  NOT NULL,
    status               TEXT         NOT NULL DEFAULT 'draft',
    valid_until          DATE,
    notes                TEXT,
    created_at           TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by           UUID,
    updated_by           UUID
);

CREATE INDEX IF NOT EXISTS idx_prescriptions_visit ON prescriptions (visit_id, created_at);
CREATE INDEX IF NOT EXISTS idx_prescriptions_created ON prescriptions (created_at DESC);

CREATE TABLE IF NOT EXISTS prescription_items (
    id                     UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    prescription_id        UUID              NOT NULL REFERENCES prescriptions (id),
    medicine_reference_id  UUID,
    medicine_name          VARCHAR(255)      NOT NULL,
    medicine_strength      TEXT,
    dosage                 VARCHAR(100)      NOT NULL,
    frequency_id           UUID,
    frequency_text         TEXT,
    route_id               UUID,
    route_text             TEXT,
    quantity               DOUBLE PRECISION  NOT NULL,
    unit_id                UUID,
    unit_text              TEXT,
    duration_days          INTEGER,
    instruction            TEXT,
    sig                    TEXT,
    sort_order             INTEGER           NOT NULL,
    created_at             TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_prescription_items_prescription ON prescription_items (prescription_id, sort_order);

-- Running numbers of the medical record area, one row per kind, health
-- centre and period; drawn atomically, never given back.
CREATE TABLE IF NOT EXISTS emr_counters (
    kind          TEXT         NOT NULL,
    puskesmas_id  UUID         NOT NULL,
    period        TEXT         NOT NULL,
    last_value    BIGINT       NOT NULL,
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (kind, puskesmas_id, period)
);

-- Prescription number of a health centre on a date ("YYYY-MM-DD"): "RX" +
-- the date as YYYYMMDD + "-" + a running number of at least four digits
-- that starts at 1 on each date, e.g. RX20250303-0007.
CREATE OR REPLACE FUNCTION get_next_prescription_number(p_puskesmas_id UUID, p_date TEXT) RETURNS TEXT AS $$
DECLARE
    v_date DATE := p_date::date;
    v_next BIGINT;
BEGIN
    INSERT INTO emr_counters AS c (kind, puskesmas_id, period, last_value)
    VALUES ('prescription', p_puskesmas_id, to_char(v_date, 'YYYY-MM-DD'), 1)
    ON CONFLICT (kind, puskesmas_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value INTO v_next;
    RETURN 'RX' || to_char(v_date, 'YYYYMMDD') || '-' ||
           CASE WHEN length(v_next::text) >= 4 THEN v_next::text ELSE lpad(v_next::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;

-- ---------------------------------------------------------------- medical_certificates

CREATE TABLE IF NOT EXISTS medical_certificates (
    id                  UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id            UUID              NOT NULL REFERENCES visits (id),
    puskesmas_id        UUID              NOT NULL REFERENCES puskesmas (id),
    certificate_type    TEXT              NOT NULL,
    certificate_number  TEXT              NOT NULL,
    doctor_id           UUID              NOT NULL,
    assistant_id        UUID,
    weight              DOUBLE PRECISION,
    height              DOUBLE PRECISION,
    blood_pressure      TEXT,
    is_color_blind      BOOLEAN,
    has_disability      BOOLEAN,
    necessity           TEXT,
    health_status       TEXT,
    start_date          DATE,
    end_date            DATE,
    duration_days       INTEGER,
    notes               TEXT,
    created_at          TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    created_by          UUID,
    updated_by          UUID
);

CREATE INDEX IF NOT EXISTS idx_medical_certificates_visit ON medical_certificates (visit_id, puskesmas_id, created_at DESC);
