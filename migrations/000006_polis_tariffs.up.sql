-- Clinics (poli) of each health centre and its price list (tariffs).

-- Keeps updated_at current on every change of a clinic or tariff row.
CREATE OR REPLACE FUNCTION polis_tariffs_touch_updated_at() RETURNS trigger AS $$
BEGIN
    NEW.updated_at = NOW();
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TABLE IF NOT EXISTS polis (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id      UUID         NOT NULL REFERENCES puskesmas (id),
    code              VARCHAR(20)  NOT NULL,
    name              VARCHAR(100) NOT NULL,
    description       TEXT,
    room_number       VARCHAR(20),
    floor             INTEGER,
    daily_quota       INTEGER      NOT NULL DEFAULT 50,
    avg_service_time  INTEGER      NOT NULL DEFAULT 15,  -- minutes per patient
    bpjs_poli_code    VARCHAR(10),
    is_active         BOOLEAN      NOT NULL DEFAULT TRUE,
    sort_order        INTEGER      NOT NULL DEFAULT 0,
    created_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    -- The service checks the code first; the key keeps two simultaneous
    -- requests from both taking it. Letter case counts.
    CONSTRAINT uq_polis_puskesmas_code UNIQUE (puskesmas_id, code)
);

CREATE INDEX IF NOT EXISTS idx_polis_active_order ON polis (puskesmas_id, sort_order, name) WHERE is_active;

DROP TRIGGER IF EXISTS trg_polis_updated_at ON polis;
CREATE TRIGGER trg_polis_updated_at BEFORE UPDATE ON polis
    FOR EACH ROW EXECUTE FUNCTION polis_tariffs_touch_updated_at();

-- Groups of the price list. Tariffs name a category by id only; nothing
-- checks the id against this table.
CREATE TABLE IF NOT EXISTS tariff_categories (
    id           UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    code         VARCHAR(20)  NOT NULL UNIQUE,
    name         VARCHAR(100) NOT NULL,
    description  TEXT,
    sort_order   INTEGER      NOT NULL DEFAULT 0,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

-- A tariff applies from its effective date; a new price for the same code
-- from another day is a new row. The import meets existing rows on
-- (puskesmas_id, code, effective_date) and every imported row takes the
-- current date, so importing a list again on the same day updates the rows
-- of that day.
CREATE TABLE IF NOT EXISTS tariffs (
    id              UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id    UUID          NOT NULL REFERENCES puskesmas (id),
    category_id     UUID,
    code            VARCHAR(50)   NOT NULL,
    name            VARCHAR(255)  NOT NULL,
    description     TEXT,
    price           NUMERIC(15,2) NOT NULL DEFAULT 0,
    bpjs_price      NUMERIC(15,2),
    effective_date  DATE          NOT NULL DEFAULT CURRENT_DATE,
    expired_date    DATE,
    is_active       BOOLEAN       NOT NULL DEFAULT TRUE,
    created_at      TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    updated_at      TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    CONSTRAINT uq_tariffs_puskesmas_code_effective UNIQUE (puskesmas_id, code, effective_date)
);

CREATE INDEX IF NOT EXISTS idx_tariffs_puskesmas_name ON tariffs (puskesmas_id, name);
CREATE INDEX IF NOT EXISTS idx_tariffs_code_trgm ON tariffs USING gin (code gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tariffs_name_trgm ON tariffs USING gin (name gin_trgm_ops);

DROP TRIGGER IF EXISTS trg_tariffs_updated_at ON tariffs;
CREATE TRIGGER trg_tariffs_updated_at BEFORE UPDATE ON tariffs
    FOR EACH ROW EXECUTE FUNCTION polis_tariffs_touch_updated_at();

-- Clinics of the first health centre (00000000-0000-4000-8000-000000000001).
-- Their ids are fixed so that seed rows of other tables can refer to them.
INSERT INTO polis (id, puskesmas_id, code, name, description, room_number, floor,
                   daily_quota, avg_service_time, bpjs_poli_code, is_active, sort_order) VALUES
    ('00000000-0000-4000-8006-000000000001', '00000000-0000-4000-8000-000000000001',
     'UMUM', 'Poli Umum', 'Pemeriksaan dan pengobatan umum', 'R-101', 1, 60, 10, '001', TRUE, 1),
    ('00000000-0000-4000-8006-000000000002', '00000000-0000-4000-8000-000000000001',
     'GIGI', 'Poli Gigi', 'Pemeriksaan dan perawatan gigi dan mulut', 'R-102', 1, 25, 20, '002', TRUE, 2),
    ('00000000-0000-4000-8006-000000000003', '00000000-0000-4000-8000-000000000001',
     'KIA', 'Poli KIA', 'Kesehatan ibu dan anak, pemeriksaan kehamilan, KB', 'R-103', 1, 40, 15, '003', TRUE, 3),
    ('00000000-0000-4000-8006-000000000004', '00000000-0000-4000-8000-000000000001',
     'ANAK', 'Poli Anak', 'Pemeriksaan bayi, balita dan anak, MTBS', 'R-104', 1, 40, 15, NULL, TRUE, 4),
    ('00000000-0000-4000-8006-000000000005', '00000000-0000-4000-8000-000000000001',
     'LANSIA', 'Poli Lansia', 'Pelayanan kesehatan usia lanjut', 'R-201', 2, 30, 15, NULL, TRUE, 5),
    ('00000000-0000-4000-8006-000000000006', '00000000-0000-4000-8000-000000000001',
     'UGD', 'UGD', 'Unit gawat darurat, 24 jam', 'R-001', 1, 100, 30, NULL, TRUE, 6)
ON CONFLICT (id) DO NOTHING;

INSERT INTO tariff_categories (id, code, name, description, sort_order) VALUES
    ('00000000-0000-4000-8006-000000000101', 'ADM', 'Administrasi', 'Pendaftaran dan administrasi', 1),
    ('00000000-0000-4000-8006-000000000102', 'TDK', 'Tindakan Medis', 'Tindakan medis dan keperawatan', 2),
    ('00000000-0000-4000-8006-000000000103', 'GIGI', 'Tindakan Gigi', 'Perawatan gigi dan mulut', 3),
    ('00000000-0000-4000-8006-000000000104', 'LAB', 'Laboratorium', 'Pemeriksaan laboratorium sederhana', 4)
ON CONFLICT (id) DO NOTHING;

-- The price list of the first health centre, effective from a fixed date.
INSERT INTO tariffs (id, puskesmas_id, category_id, code, name, description, price, bpjs_price,
                     effective_date, is_active) VALUES
    ('00000000-0000-4000-8006-000000001001', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000101', 'ADM-001', 'Karcis Pendaftaran', 'Kartu dan pendaftaran pasien umum',
     10000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001002', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000102', 'TDK-001', 'Konsultasi Dokter Umum', NULL,
     15000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001003', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000102', 'TDK-002', 'Jahit Luka (per jahitan)', NULL,
     5000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001004', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000102', 'TDK-003', 'Nebulizer', NULL,
     25000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001005', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000102', 'TDK-004', 'Pemasangan Infus', NULL,
     35000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001006', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000103', 'GIGI-001', 'Pencabutan Gigi Susu', NULL,
     20000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001007', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000103', 'GIGI-002', 'Pencabutan Gigi Tetap', NULL,
     40000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001008', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000103', 'GIGI-003', 'Tambal Gigi Sementara', NULL,
     30000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001009', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000103', 'GIGI-004', 'Scaling per Rahang', NULL,
     50000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001010', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-001', 'Hemoglobin (Hb)', NULL,
     15000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001011', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-002', 'Gula Darah Sewaktu', NULL,
     15000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001012', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-003', 'Kolesterol Total', NULL,
     25000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001013', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-004', 'Asam Urat', NULL,
     20000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001014', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-005', 'Urine Lengkap', NULL,
     25000, 0, '2024-01-01', TRUE),
    ('00000000-0000-4000-8006-000000001015', '00000000-0000-4000-8000-000000000001',
     '00000000-0000-4000-8006-000000000104', 'LAB-006', 'Tes Kehamilan (PP Test)', NULL,
     15000, 0, '2024-01-01', TRUE)
ON CONFLICT (id) DO NOTHING;
