-- The audit trail: who did what to which kind of record, when, from where and
-- with which outcome. Rows are only ever inserted.
CREATE TABLE IF NOT EXISTS audit_logs (
    id            uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id  uuid,
    user_id       uuid,
    action        text NOT NULL,
    resource_type text,
    resource_id   uuid,
    method        text,
    path          text,
    ip_address    text,
    user_agent    text,
    -- json, not jsonb: the documents are given back exactly as they were stored.
    old_values    json,
    new_values    json,
    metadata      json,
    status_code   integer NOT NULL DEFAULT 0,
    error_message text,
    created_at    timestamptz NOT NULL DEFAULT NOW()
);

-- The list filters by health centre and sorts newest first by default.
CREATE INDEX IF NOT EXISTS idx_audit_logs_puskesmas_created ON audit_logs (puskesmas_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_user_id ON audit_logs (user_id);
CREATE INDEX IF NOT EXISTS idx_audit_logs_action ON audit_logs (action);
CREATE INDEX IF NOT EXISTS idx_audit_logs_resource ON audit_logs (resource_type, resource_id);
