-- The dental chart (odontogram) of a visit: one chart per visit with its 52
-- teeth (FDI numbers), the conditions found on the teeth's surfaces and the
-- restorations made on them, and the dental procedure numbers.
CREATE TABLE IF NOT EXISTS odontograms (
    id                 UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id       UUID        NOT NULL REFERENCES puskesmas (id),
    patient_id         UUID        NOT NULL REFERENCES patients (id),
    visit_id           UUID        NOT NULL REFERENCES visits (id),
    doctor_id          UUID REFERENCES users (id),
    examination_date   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    occlusion_type     TEXT,
    torus_palatinus    TEXT,
    torus_mandibularis TEXT,
    palatum            TEXT,
    diastema           BOOLEAN     NOT NULL DEFAULT FALSE,
    diastema_note      TEXT,
    gigi_anomali       BOOLEAN     NOT NULL DEFAULT FALSE,
    gigi_anomali_note  TEXT,
    gigi_lainlain      TEXT,
    index_dmf_d        INTEGER     NOT NULL DEFAULT 0,
    index_dmf_m        INTEGER     NOT NULL DEFAULT 0,
    index_dmf_f        INTEGER     NOT NULL DEFAULT 0,
    jumlah_foto        INTEGER     NOT NULL DEFAULT 0,
    jenis_foto         TEXT,
    jumlah_rontgen     INTEGER     NOT NULL DEFAULT 0,
    jenis_rontgen      TEXT,
    keterangan         TEXT,
    status             TEXT,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by         UUID,
    updated_by         UUID,
    metadata           JSONB
);
-- One chart per visit: simultaneous first reads end with one row.
CREATE UNIQUE INDEX IF NOT EXISTS idx_odontograms_visit ON odontograms (visit_id);
CREATE INDEX IF NOT EXISTS idx_odontograms_patient ON odontograms (puskesmas_id, patient_id, examination_date DESC);

CREATE TABLE IF NOT EXISTS teeth (
    id               UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    odontogram_id    UUID        NOT NULL REFERENCES odontograms (id),
    tooth_number     TEXT        NOT NULL,
    is_deciduous     BOOLEAN     NOT NULL DEFAULT FALSE,
    present          BOOLEAN     NOT NULL DEFAULT TRUE,
    erupted          BOOLEAN     NOT NULL DEFAULT TRUE,
    mobility         INTEGER,
    rotation_degrees INTEGER,
    metadata         JSONB,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_teeth_chart_number ON teeth (odontogram_id, tooth_number);

CREATE TABLE IF NOT EXISTS tooth_conditions (
    id             UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tooth_id       UUID        NOT NULL REFERENCES teeth (id),
    surface        TEXT        NOT NULL,
    condition_code TEXT        NOT NULL,
    severity       INTEGER,
    diagnosis_code TEXT,
    treatment_code TEXT,
    notes          TEXT,
    is_active      BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by     UUID,
    updated_by     UUID,
    metadata       JSONB
);
CREATE INDEX IF NOT EXISTS idx_tooth_conditions_tooth ON tooth_conditions (tooth_id, created_at DESC);

CREATE TABLE IF NOT EXISTS tooth_restorations (
    id                   UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tooth_id             UUID             NOT NULL REFERENCES teeth (id),
    material_type        TEXT             NOT NULL,
    restoration_type     TEXT             NOT NULL,
    surfaces             TEXT[],
    surface_area         DOUBLE PRECISION,
    billing_code         TEXT,
    unit_cost            DOUBLE PRECISION,
    status               TEXT             NOT NULL DEFAULT 'planned',
    installation_date    DATE,
    completion_date      DATE,
    warranty_expiry_date DATE,
    quality_score        INTEGER,
    failure_reason       TEXT,
    notes                TEXT,
    created_at           TIMESTAMPTZ      NOT NULL DEFAULT NOW(),
    updated_at           TIMESTAMPTZ      NOT NULL DEFAULT NOW(),
    created_by           UUID,
    updated_by           UUID,
    metadata             JSONB
);
CREATE INDEX IF NOT EXISTS idx_tooth_restorations_tooth ON tooth_restorations (tooth_id, created_at DESC);

-- One counter row per health centre, date and procedure type.
CREATE TABLE IF NOT EXISTS dental_procedure_counters (
    puskesmas_id   UUID    NOT NULL,
    counter_date   DATE    NOT NULL,
    procedure_type TEXT    NOT NULL,
    last_value     BIGINT  NOT NULL,
    PRIMARY KEY (puskesmas_id, counter_date, procedure_type)
);

-- Dental procedure number of a health centre on a date for a procedure type:
-- "DP" + the date as YYYYMMDD + "-" + the type (when not empty) + "-" + a
-- running number of at least four digits that starts at 1 for each centre,
-- date and type, e.g. DP20250303-FILL-0002. The counter row is raised in one
-- statement, so numbers drawn at the same time differ.
CREATE OR REPLACE FUNCTION get_next_dental_procedure_number(p_puskesmas_id UUID, p_date DATE, p_type TEXT)
    RETURNS TEXT AS $$
DECLARE
    v_next BIGINT;
BEGIN
    INSERT INTO dental_procedure_counters (puskesmas_id, counter_date, procedure_type, last_value)
    VALUES (p_puskesmas_id, p_date, COALESCE(p_type, ''), 1)
    ON CONFLICT (puskesmas_id, counter_date, procedure_type)
        DO UPDATE SET last_value = dental_procedure_counters.last_value + 1
    RETURNING last_value INTO v_next;
    RETURN 'DP' || to_char(p_date, 'YYYYMMDD') || '-' ||
           CASE WHEN COALESCE(p_type, '') = '' THEN '' ELSE p_type || '-' END ||
           lpad(v_next::text, GREATEST(4, length(v_next::text)), '0');
END;
$$ LANGUAGE plpgsql VOLATILE;
