-- Health centres (the tenants of all data) and the per-centre settings.

CREATE TABLE IF NOT EXISTS puskesmas (
    id             UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    code           VARCHAR(20)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    type           VARCHAR(50)  NOT NULL,
    accreditation  TEXT,
    address        TEXT,
    village_code   TEXT,
    district_code  TEXT,
    regency_code   TEXT,
    province_code  TEXT,
    postal_code    TEXT,
    latitude       DOUBLE PRECISION,
    longitude      DOUBLE PRECISION,
    phone          TEXT,
    email          TEXT,
    website        TEXT,
    head_name      TEXT,
    head_nip       TEXT,
    is_active      BOOLEAN      NOT NULL DEFAULT TRUE,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

-- The service checks codes without regard to letter case; the index makes
-- the rule hold under concurrent creates as well.
CREATE UNIQUE INDEX IF NOT EXISTS idx_puskesmas_code_lower ON puskesmas (LOWER(code));
CREATE INDEX IF NOT EXISTS idx_puskesmas_name ON puskesmas (name);
CREATE INDEX IF NOT EXISTS idx_puskesmas_is_active ON puskesmas (is_active);
CREATE INDEX IF NOT EXISTS idx_puskesmas_created_at ON puskesmas (created_at);
CREATE INDEX IF NOT EXISTS idx_puskesmas_name_trgm ON puskesmas USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_puskesmas_code_trgm ON puskesmas USING gin (code gin_trgm_ops);

-- The value is kept as the JSON text written by the service (json, not
-- jsonb), so what is read back is exactly what was stored.
CREATE TABLE IF NOT EXISTS settings (
    id             UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id   UUID         NOT NULL REFERENCES puskesmas (id),
    category       VARCHAR(50)  NOT NULL,
    key            VARCHAR(100) NOT NULL,
    value          JSON,
    description    TEXT,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT uq_settings_puskesmas_category_key UNIQUE (puskesmas_id, category, key)
);

-- The first health centre. Its id is fixed so that seed rows of other
-- tables (roles, the first administrator) can refer to it:
--   00000000-0000-4000-8000-000000000001
INSERT INTO puskesmas (
    id, code, name, type, accreditation, address,
    village_code, district_code, regency_code, province_code, postal_code,
    latitude, longitude, phone, email, website, head_name, head_nip, is_active
) VALUES (
    '00000000-0000-4000-8000-000000000001',
    'P3273230101',
    'Puskesmas Dago',
    'Non Rawat Inap',
    'Paripurna',
    'Jl. Ir. H. Juanda No. 392, Dago, Kec. Coblong, Kota Bandung, Jawa Barat',
    '3273230006',
    '327323',
    '3273',
    '32',
    '40135',
    -6.8857,
    107.6155,
    '022-2503270',
    'puskesmas.dago@bandung.go.id',
    NULL,
    'dr. Siti Rahmawati',
    '197805122005012003',
    TRUE
) ON CONFLICT (id) DO NOTHING;
