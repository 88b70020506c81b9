-- Referrals between health facilities, the receive log of the referral
-- webhooks and the send log of the national health-data platform.

-- ---------------------------------------------------------------- referrals

CREATE TABLE IF NOT EXISTS referrals (
    id                     UUID          PRIMARY KEY DEFAULT gen_random_uuid(),
    puskesmas_id           UUID          NOT NULL REFERENCES puskesmas (id),
    direction              VARCHAR(10)   NOT NULL CHECK (direction IN ('in', 'out')),
    patient_id             UUID          REFERENCES patients (id),
    visit_id               UUID          REFERENCES visits (id),
    referral_number        VARCHAR(100),
    referral_date          DATE          NOT NULL,
    referral_type          VARCHAR(10)   NOT NULL DEFAULT 'umum' CHECK (referral_type IN ('umum', 'bpjs')),
    from_facility_name     TEXT,
    from_facility_code     TEXT,
    to_facility_name       TEXT,
    to_facility_code       TEXT,
    diagnosis_code         TEXT,
    diagnosis_description  TEXT,
    reason                 TEXT,
    status                 VARCHAR(20)   NOT NULL DEFAULT 'pending',
    bpjs_referral_number   TEXT,
    bpjs_fkrtl_code        TEXT,
    bpjs_fkrtl_name        TEXT,
    notes                  TEXT,
    created_at             TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    updated_at             TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    created_by             UUID,
    updated_by             UUID
);

CREATE INDEX IF NOT EXISTS idx_referrals_puskesmas_date
    ON referrals (puskesmas_id, referral_date DESC, created_at DESC);

-- ---------------------------------------------------------------- webhooks

-- Every call of the referral webhooks as received; written once. The JSON
-- columns are json, not jsonb: they keep the text exactly as written (the
-- headers and the parsed body with their members in byte order).
CREATE TABLE IF NOT EXISTS webhook_receive_logs (
    id                 UUID          PRIMARY KEY,
    puskesmas_id       UUID,
    webhook_type       VARCHAR(50)   NOT NULL,
    source_url         TEXT,
    http_method        VARCHAR(10),
    headers_received   JSON          NOT NULL,
    raw_payload        BYTEA         NOT NULL,
    parsed_data        JSON,
    processed          BOOLEAN       NOT NULL DEFAULT false,
    processing_result  JSON,
    error_message      TEXT,
    created_at         TIMESTAMPTZ   NOT NULL DEFAULT NOW()
);

-- ---------------------------------------------------------------- national platform

-- Every resource sent to the national platform, successful or not; written
-- once. The bodies are json: the text exactly as sent and received.
CREATE TABLE IF NOT EXISTS satusehat_send_logs (
    id                      UUID          PRIMARY KEY,
    puskesmas_id            UUID,
    user_id                 UUID,
    fhir_resource           VARCHAR(100)  NOT NULL,
    fhir_method             VARCHAR(10)   NOT NULL,
    fhir_path               TEXT,
    request_body            JSON,
    response_body           JSON,
    response_status         INTEGER,
    fhir_resource_id        TEXT,
    success                 BOOLEAN       NOT NULL,
    error_message           TEXT,
    internal_resource_type  VARCHAR(100),
    internal_resource_id    UUID,
    created_at              TIMESTAMPTZ   NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_satusehat_send_logs_puskesmas_created
    ON satusehat_send_logs (puskesmas_id, created_at DESC);
