-- Files attached to patients, visits, laboratory orders and prescriptions.
-- The bytes lie under the upload directory at entity_type/entity_id/
-- stored_filename; entity_id names a record of any of those kinds and is not
-- checked against their tables.
CREATE TABLE IF NOT EXISTS file_attachments (
    id                uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id      uuid        NOT NULL,
    entity_type       text        NOT NULL,
    entity_id         uuid        NOT NULL,
    original_filename text        NOT NULL,
    stored_filename   text        NOT NULL,
    content_type      text,
    file_size         bigint      NOT NULL,
    category          text,
    description       text,
    created_at        timestamptz NOT NULL DEFAULT NOW(),
    created_by        uuid
);

-- The list reads the attachments of one record of one centre, newest first.
CREATE INDEX IF NOT EXISTS idx_file_attachments_entity
    ON file_attachments (puskesmas_id, entity_type, entity_id, created_at DESC);
