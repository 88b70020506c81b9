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
