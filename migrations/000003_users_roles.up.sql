-- Staff accounts, roles, permissions and their links, with the fixed list of
-- permission codes and the system roles. No account and no password is
-- seeded here.

CREATE TABLE IF NOT EXISTS users (
    id                     UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id           UUID         NOT NULL REFERENCES puskesmas (id),
    username               VARCHAR(50)  NOT NULL,
    email                  VARCHAR(255) NOT NULL,
    password_hash          TEXT         NOT NULL,
    full_name              VARCHAR(255) NOT NULL,
    nip                    VARCHAR(30),
    nik                    VARCHAR(20),
    phone                  VARCHAR(30),
    avatar_url             TEXT,
    sip_number             TEXT,
    str_number             TEXT,
    specialization         TEXT,
    status                 VARCHAR(20)  NOT NULL DEFAULT 'active'
                           CHECK (status IN ('active', 'inactive', 'suspended')),
    email_verified_at      TIMESTAMPTZ,
    -- Login bookkeeping: last successful login, failed attempts since then,
    -- the end of the current lock and the last password change or reset.
    last_login_at          TIMESTAMPTZ,
    password_changed_at    TIMESTAMPTZ,
    failed_login_attempts  INTEGER      NOT NULL DEFAULT 0,
    locked_until           TIMESTAMPTZ,
    deleted_at             TIMESTAMPTZ,
    created_at             TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at             TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    -- Who created or last changed the account. Not references: the acting
    -- identity comes from a token and must not make a write fail.
    created_by             UUID,
    updated_by             UUID
);

-- Usernames and e-mail addresses are unique among accounts that are not
-- deleted (exact text), over all health centres.
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username_active ON users (username) WHERE deleted_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email_active ON users (email) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_users_puskesmas_id ON users (puskesmas_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_users_status ON users (status);
CREATE INDEX IF NOT EXISTS idx_users_created_at ON users (created_at);
CREATE INDEX IF NOT EXISTS idx_users_full_name_trgm ON users USING gin (full_name gin_trgm_ops);

CREATE TABLE IF NOT EXISTS roles (
    id            UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    -- NULL for the system roles, which belong to no health centre.
    puskesmas_id  UUID REFERENCES puskesmas (id),
    code          VARCHAR(50)  NOT NULL,
    name          VARCHAR(100) NOT NULL,
    description   VARCHAR(255),
    is_system     BOOLEAN      NOT NULL DEFAULT FALSE,
    created_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

-- A code is unique within its health centre (exact text); the roles of no
-- centre form one more scope.
CREATE UNIQUE INDEX IF NOT EXISTS idx_roles_puskesmas_code
    ON roles (COALESCE(puskesmas_id, '00000000-0000-0000-0000-000000000000'::uuid), code);
CREATE INDEX IF NOT EXISTS idx_roles_code ON roles (code);

CREATE TABLE IF NOT EXISTS permissions (
    id           UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    code         VARCHAR(100) NOT NULL UNIQUE,
    name         VARCHAR(100) NOT NULL,
    module       VARCHAR(50)  NOT NULL,
    description  TEXT,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_permissions_module ON permissions (module, code);

-- Links. Deleting a role (or an account row) takes its links with it.
CREATE TABLE IF NOT EXISTS user_roles (
    user_id      UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id      UUID        NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    assigned_by  UUID,
    assigned_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (user_id, role_id)
);
CREATE INDEX IF NOT EXISTS idx_user_roles_role_id ON user_roles (role_id);

CREATE TABLE IF NOT EXISTS role_permissions (
    role_id        UUID NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    permission_id  UUID NOT NULL REFERENCES permissions (id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, permission_id)
);
CREATE INDEX IF NOT EXISTS idx_role_permissions_permission_id ON role_permissions (permission_id);

-- The permission codes the route gates check, and the wildcard "*" that
-- passes every gate (held only by the super administrator role).
INSERT INTO permissions (code, name, module, description) VALUES
    ('*',                      'Semua Akses',               'system',          'Akses penuh ke seluruh fitur sistem'),
    ('audit:read',             'Lihat Audit Log',           'audit',           'Melihat jejak audit aktivitas pengguna'),
    ('billing:read',           'Lihat Tagihan',             'billing',         'Melihat tagihan dan pembayaran'),
    ('billing:write',          'Kelola Tagihan',            'billing',         'Membuat dan mengubah tagihan serta pembayaran'),
    ('bpjs:read',              'Akses BPJS PCare',          'bpjs',            'Mengakses layanan BPJS PCare'),
    ('laboratory:read',        'Lihat Laboratorium',        'laboratory',      'Melihat permintaan dan hasil laboratorium'),
    ('laboratory:write',       'Kelola Laboratorium',       'laboratory',      'Membuat permintaan dan mengisi hasil laboratorium'),
    ('master:write',           'Kelola Data Master',        'master',          'Mengubah data master: poli, tarif, kode ICD'),
    ('medical_records:delete', 'Hapus Rekam Medis',         'medical_records', 'Menghapus catatan rekam medis'),
    ('medical_records:read',   'Lihat Rekam Medis',         'medical_records', 'Melihat rekam medis pasien'),
    ('medical_records:write',  'Kelola Rekam Medis',        'medical_records', 'Membuat dan mengubah rekam medis pasien'),
    ('patients:delete',        'Hapus Pasien',              'patients',        'Menghapus data pasien'),
    ('patients:read',          'Lihat Pasien',              'patients',        'Melihat data pasien'),
    ('patients:write',         'Kelola Pasien',             'patients',        'Mendaftarkan dan mengubah data pasien'),
    ('pharmacy:read',          'Lihat Farmasi',             'pharmacy',        'Melihat resep dan stok obat'),
    ('pharmacy:write',         'Kelola Farmasi',            'pharmacy',        'Mengelola resep, penyerahan dan stok obat'),
    ('program_khusus:read',    'Lihat Program Khusus',      'program_khusus',  'Melihat register program kesehatan masyarakat'),
    ('program_khusus:write',   'Kelola Program Khusus',     'program_khusus',  'Mengisi register program kesehatan masyarakat'),
    ('puskesmas:read',         'Lihat Puskesmas',           'puskesmas',       'Melihat data puskesmas'),
    ('puskesmas:write',        'Kelola Puskesmas',          'puskesmas',       'Membuat dan mengubah data puskesmas'),
    ('referrals:read',         'Lihat Rujukan',             'referrals',       'Melihat data rujukan'),
    ('referrals:write',        'Kelola Rujukan',            'referrals',       'Membuat dan mengubah rujukan'),
    ('reports:read',           'Lihat Laporan',             'reports',         'Melihat dan mengunduh laporan'),
    ('roles:delete',           'Hapus Role',                'roles',           'Menghapus role'),
    ('roles:read',             'Lihat Role',                'roles',           'Melihat role dan hak akses'),
    ('roles:write',            'Kelola Role',               'roles',           'Membuat dan mengubah role serta hak aksesnya'),
    ('satusehat:read',         'Akses SATUSEHAT',           'satusehat',       'Mengakses integrasi SATUSEHAT'),
    ('settings:read',          'Lihat Pengaturan',          'settings',        'Melihat pengaturan puskesmas'),
    ('settings:write',         'Kelola Pengaturan',         'settings',        'Mengubah pengaturan puskesmas'),
    ('users:delete',           'Hapus Pengguna',            'users',           'Menghapus akun pengguna'),
    ('users:read',             'Lihat Pengguna',            'users',           'Melihat akun pengguna'),
    ('users:write',            'Kelola Pengguna',           'users',           'Membuat dan mengubah akun pengguna'),
    ('visits:read',            'Lihat Kunjungan',           'visits',          'Melihat kunjungan pasien'),
    ('visits:write',           'Kelola Kunjungan',          'visits',          'Mendaftarkan dan mengubah kunjungan pasien')
ON CONFLICT (code) DO NOTHING;

-- The system roles: of no health centre, assignable everywhere, never
-- changed or deleted through the API. Their ids are fixed so that other seed
-- rows and set-up scripts can refer to them.
INSERT INTO roles (id, puskesmas_id, code, name, description, is_system) VALUES
    ('00000000-0000-4000-9000-000000000001', NULL, 'super_admin',     'Super Admin',
     'Akses penuh ke seluruh sistem', TRUE),
    ('00000000-0000-4000-9000-000000000002', NULL, 'admin',           'Administrator Puskesmas',
     'Mengelola pengguna, role, pengaturan dan data master puskesmas', TRUE),
    ('00000000-0000-4000-9000-000000000003', NULL, 'doctor',          'Dokter',
     'Pemeriksaan, diagnosis, resep dan rujukan pasien', TRUE),
    ('00000000-0000-4000-9000-000000000004', NULL, 'nurse',           'Perawat',
     'Asuhan keperawatan dan pencatatan pemeriksaan pasien', TRUE),
    ('00000000-0000-4000-9000-000000000005', NULL, 'midwife',         'Bidan',
     'Pelayanan kesehatan ibu dan anak serta keluarga berencana', TRUE),
    ('00000000-0000-4000-9000-000000000006', NULL, 'registration',    'Petugas Pendaftaran',
     'Pendaftaran pasien dan kunjungan', TRUE),
    ('00000000-0000-4000-9000-000000000007', NULL, 'pharmacist',      'Apoteker',
     'Pelayanan resep dan pengelolaan obat', TRUE),
    ('00000000-0000-4000-9000-000000000008', NULL, 'lab_technician',  'Petugas Laboratorium',
     'Pemeriksaan dan pencatatan hasil laboratorium', TRUE),
    ('00000000-0000-4000-9000-000000000009', NULL, 'cashier',         'Kasir',
     'Tagihan dan pembayaran', TRUE),
    ('00000000-0000-4000-9000-00000000000a', NULL, 'program_officer', 'Petugas Program',
     'Register program kesehatan masyarakat dan pelaporan', TRUE)
ON CONFLICT DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM (VALUES
    ('super_admin',     '*'),

    ('admin',           'users:read'),
    ('admin',           'users:write'),
    ('admin',           'users:delete'),
    ('admin',           'roles:read'),
    ('admin',           'roles:write'),
    ('admin',           'roles:delete'),
    ('admin',           'puskesmas:read'),
    ('admin',           'settings:read'),
    ('admin',           'settings:write'),
    ('admin',           'audit:read'),
    ('admin',           'master:write'),
    ('admin',           'patients:read'),
    ('admin',           'visits:read'),
    ('admin',           'billing:read'),
    ('admin',           'reports:read'),

    ('doctor',          'patients:read'),
    ('doctor',          'patients:write'),
    ('doctor',          'visits:read'),
    ('doctor',          'visits:write'),
    ('doctor',          'medical_records:read'),
    ('doctor',          'medical_records:write'),
    ('doctor',          'medical_records:delete'),
    ('doctor',          'laboratory:read'),
    ('doctor',          'laboratory:write'),
    ('doctor',          'pharmacy:read'),
    ('doctor',          'referrals:read'),
    ('doctor',          'referrals:write'),
    ('doctor',          'program_khusus:read'),
    ('doctor',          'program_khusus:write'),
    ('doctor',          'bpjs:read'),
    ('doctor',          'satusehat:read'),
    ('doctor',          'reports:read'),

    ('nurse',           'patients:read'),
    ('nurse',           'patients:write'),
    ('nurse',           'visits:read'),
    ('nurse',           'visits:write'),
    ('nurse',           'medical_records:read'),
    ('nurse',           'medical_records:write'),
    ('nurse',           'laboratory:read'),
    ('nurse',           'referrals:read'),
    ('nurse',           'program_khusus:read'),
    ('nurse',           'program_khusus:write'),

    ('midwife',         'patients:read'),
    ('midwife',         'patients:write'),
    ('midwife',         'visits:read'),
    ('midwife',         'visits:write'),
    ('midwife',         'medical_records:read'),
    ('midwife',         'medical_records:write'),
    ('midwife',         'laboratory:read'),
    ('midwife',         'referrals:read'),
    ('midwife',         'referrals:write'),
    ('midwife',         'program_khusus:read'),
    ('midwife',         'program_khusus:write'),

    ('registration',    'patients:read'),
    ('registration',    'patients:write'),
    ('registration',    'visits:read'),
    ('registration',    'visits:write'),
    ('registration',    'referrals:read'),
    ('registration',    'bpjs:read'),

    ('pharmacist',      'pharmacy:read'),
    ('pharmacist',      'pharmacy:write'),
    ('pharmacist',      'patients:read'),
    ('pharmacist',      'visits:read'),
    ('pharmacist',      'medical_records:read'),

    ('lab_technician',  'laboratory:read'),
    ('lab_technician',  'laboratory:write'),
    ('lab_technician',  'patients:read'),
    ('lab_technician',  'visits:read'),
    ('lab_technician',  'medical_records:read'),

    ('cashier',         'billing:read'),
    ('cashier',         'billing:write'),
    ('cashier',         'patients:read'),
    ('cashier',         'visits:read'),

    ('program_officer', 'program_khusus:read'),
    ('program_officer', 'program_khusus:write'),
    ('program_officer', 'patients:read'),
    ('program_officer', 'medical_records:read'),
    ('program_officer', 'reports:read'),
    ('program_officer', 'satusehat:read')
) AS seed (role_code, permission_code)
JOIN roles r ON r.code = seed.role_code AND r.is_system AND r.puskesmas_id IS NULL
JOIN permissions p ON p.code = seed.permission_code
ON CONFLICT DO NOTHING;
