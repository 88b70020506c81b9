-- The patient portal: the account columns of patients that the register
-- does not have yet, the refresh tokens and reset codes (stored only as
-- their SHA-256 digests) and the portal's activity log. The reception centre
-- of self-registered patients is written by the first self-registration.

-- ---------------------------------------------------------------- patients

-- The failed-login lock of portal accounts (the rule of the staff accounts).
ALTER TABLE patients ADD COLUMN IF NOT EXISTS failed_login_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE patients ADD COLUMN IF NOT EXISTS locked_until TIMESTAMPTZ;

-- Login names, and the NIK and phone of portal accounts, name one living
-- account: registration checks first and answers 409, these keep two
-- simultaneous registrations from both taking one.
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_username ON patients (username)
    WHERE deleted_at IS NULL AND username IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_portal_nik ON patients (nik)
    WHERE deleted_at IS NULL AND portal_enabled AND nik IS NOT NULL AND nik <> '';
CREATE UNIQUE INDEX IF NOT EXISTS uq_patients_portal_phone ON patients (phone)
    WHERE deleted_at IS NULL AND portal_enabled AND phone IS NOT NULL AND phone <> '';
CREATE INDEX IF NOT EXISTS idx_patients_nik ON patients (nik) WHERE deleted_at IS NULL;

-- ---------------------------------------------------------------- refresh tokens

CREATE TABLE IF NOT EXISTS patient_refresh_tokens (
    id           UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    patient_id   UUID         NOT NULL REFERENCES patients (id),
    token        CHAR(64)     NOT NULL,  -- SHA-256 of the token, hex
    expires_at   TIMESTAMPTZ  NOT NULL,
    device_info  TEXT         NOT NULL DEFAULT '',
    ip_address   TEXT         NOT NULL DEFAULT '',
    user_agent   TEXT         NOT NULL DEFAULT '',
    revoked_at   TIMESTAMPTZ,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_patient_refresh_tokens_token ON patient_refresh_tokens (token);
CREATE INDEX IF NOT EXISTS idx_patient_refresh_tokens_patient ON patient_refresh_tokens (patient_id)
    WHERE revoked_at IS NULL;

-- ---------------------------------------------------------------- activity log

CREATE TABLE IF NOT EXISTS patient_portal_logs (
    id             UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    patient_id     UUID         NOT NULL REFERENCES patients (id),
    action         VARCHAR(50)  NOT NULL,
    resource_type  VARCHAR(50),
    resource_id    UUID,
    ip_address     TEXT,
    user_agent     TEXT,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_patient_portal_logs_patient_created ON patient_portal_logs (patient_id, created_at DESC);

-- ---------------------------------------------------------------- password resets

CREATE TABLE IF NOT EXISTS patient_password_resets (
    id          UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    patient_id  UUID         NOT NULL REFERENCES patients (id),
    token       CHAR(64)     NOT NULL,  -- SHA-256 of the code, hex
    expires_at  TIMESTAMPTZ  NOT NULL,
    used_at     TIMESTAMPTZ,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_patient_password_resets_token ON patient_password_resets (token);
CREATE INDEX IF NOT EXISTS idx_patient_password_resets_patient ON patient_password_resets (patient_id);
