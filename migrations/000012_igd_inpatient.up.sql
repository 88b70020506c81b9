-- Emergency (IGD) assessments, inpatient assessments with their progress
-- notes, and the bed register of each health centre.

-- One emergency assessment per visit.
CREATE TABLE IF NOT EXISTS igd_assessments (
    id                   UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id             UUID         NOT NULL REFERENCES visits (id),
    triage_level         VARCHAR(20)  NOT NULL DEFAULT '',
    arrival_method       VARCHAR(50)  NOT NULL DEFAULT '',
    referral_source      VARCHAR(100) NOT NULL DEFAULT '',
    is_trauma            BOOLEAN      NOT NULL DEFAULT false,
    mechanism_of_injury  TEXT         NOT NULL DEFAULT '',
    gcs_eye              INTEGER      NOT NULL DEFAULT 0,
    gcs_verbal           INTEGER      NOT NULL DEFAULT 0,
    gcs_motor            INTEGER      NOT NULL DEFAULT 0,
    gcs_total            INTEGER      NOT NULL DEFAULT 0,
    airway_status        VARCHAR(50)  NOT NULL DEFAULT '',
    breathing_status     VARCHAR(50)  NOT NULL DEFAULT '',
    circulation_status   VARCHAR(50)  NOT NULL DEFAULT '',
    disability_status    VARCHAR(50)  NOT NULL DEFAULT '',
    exposure_status      VARCHAR(50)  NOT NULL DEFAULT '',
    created_at           TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by           UUID,
    updated_at           TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_by           UUID
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_igd_assessments_visit_id ON igd_assessments (visit_id);

-- One inpatient assessment per visit.
CREATE TABLE IF NOT EXISTS inpatient_assessments (
    id                       UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id                 UUID         NOT NULL REFERENCES visits (id),
    admission_at             TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    ward_name                VARCHAR(100) NOT NULL DEFAULT '',
    bed_number               VARCHAR(20)  NOT NULL DEFAULT '',
    contact_person_name      VARCHAR(100) NOT NULL DEFAULT '',
    contact_person_phone     VARCHAR(50)  NOT NULL DEFAULT '',
    contact_person_relation  VARCHAR(50)  NOT NULL DEFAULT '',
    initial_diagnosis        TEXT         NOT NULL DEFAULT '',
    dietary_instructions     TEXT         NOT NULL DEFAULT '',
    patient_condition        VARCHAR(50)  NOT NULL DEFAULT 'stable',
    discharge_at             TIMESTAMPTZ,
    discharge_type           VARCHAR(50)  NOT NULL DEFAULT '',
    discharge_condition      VARCHAR(100) NOT NULL DEFAULT '',
    created_at               TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by               UUID,
    updated_at               TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_by               UUID
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_inpatient_assessments_visit_id ON inpatient_assessments (visit_id);

CREATE TABLE IF NOT EXISTS inpatient_progress_notes (
    id                       UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    inpatient_assessment_id  UUID        NOT NULL REFERENCES inpatient_assessments (id),
    recorded_at              TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    recorded_by              UUID,
    profession               VARCHAR(50) NOT NULL DEFAULT '',
    subjective               TEXT        NOT NULL DEFAULT '',
    objective                TEXT        NOT NULL DEFAULT '',
    assessment               TEXT        NOT NULL DEFAULT '',
    plan                     TEXT        NOT NULL DEFAULT '',
    instructions             TEXT        NOT NULL DEFAULT '',
    is_verified              BOOLEAN     NOT NULL DEFAULT false,
    verified_by              UUID,
    verified_at              TIMESTAMPTZ,
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_inpatient_progress_notes_assessment
    ON inpatient_progress_notes (inpatient_assessment_id, recorded_at DESC);

-- The bed register. A bed is held by at most one visit; the system only
-- moves a bed between 'available' and 'occupied'.
CREATE TABLE IF NOT EXISTS beds (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id      UUID         NOT NULL REFERENCES puskesmas (id),
    ward_name         VARCHAR(100) NOT NULL,
    bed_number        VARCHAR(20)  NOT NULL,
    status            VARCHAR(20)  NOT NULL DEFAULT 'available',
    current_visit_id  UUID REFERENCES visits (id),
    notes             TEXT         NOT NULL DEFAULT '',
    created_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_beds_key ON beds (puskesmas_id, ward_name, bed_number);
CREATE INDEX IF NOT EXISTS idx_beds_current_visit ON beds (current_visit_id) WHERE current_visit_id IS NOT NULL;

-- The seeded health centre's wards.
INSERT INTO beds (puskesmas_id, ward_name, bed_number, notes)
SELECT p.id, w.ward_name, w.bed_number, ''
FROM puskesmas p
CROSS JOIN (VALUES ('Ruang Umum', '1'), ('Ruang Umum', '2'), ('Ruang Umum', '3'), ('Ruang Umum', '4'),
                   ('Ruang Anak', '1'), ('Ruang Anak', '2'),
                   ('Ruang Bersalin', '1'), ('Ruang Bersalin', '2')) AS w (ward_name, bed_number)
WHERE p.id = '00000000-0000-4000-8000-000000000001'
ON CONFLICT DO NOTHING;
