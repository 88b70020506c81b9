-- The administrator of a centre holds every permission code but "*", so that
-- it can give every role of its centre (a caller grants only what it holds);
-- "*" stays with the super administrator. And a portal account per phone
-- number in any of its spellings, and per username in any letter case.

-- ---------------------------------------------------------------- admin role

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.code = 'admin' AND r.is_system AND r.puskesmas_id IS NULL AND p.code <> '*'
ON CONFLICT DO NOTHING;

-- A code added to the list later goes to the administrator role with it.
CREATE OR REPLACE FUNCTION grant_new_permission_to_admin() RETURNS trigger AS $$
BEGIN
    IF NEW.code <> '*' THEN
        INSERT INTO role_permissions (role_id, permission_id)
        SELECT r.id, NEW.id FROM roles r
        WHERE r.code = 'admin' AND r.is_system AND r.puskesmas_id IS NULL
        ON CONFLICT DO NOTHING;
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS trg_permissions_admin_grant ON permissions;
CREATE TRIGGER trg_permissions_admin_grant AFTER INSERT ON permissions
    FOR EACH ROW EXECUTE FUNCTION grant_new_permission_to_admin();

-- ---------------------------------------------------------------- portal keys

-- The one form of an Indonesian phone number: spaces and dashes dropped, and
-- the country code (62 or +62) written as the national 0; NULL when nothing
-- is left. The stored text stays as it was entered.
CREATE OR REPLACE FUNCTION portal_phone_key(phone TEXT) RETURNS TEXT AS $$
    SELECT NULLIF(regexp_replace(regexp_replace(phone, '[ -]', '', 'g'), '^\+?62', '0'), '')
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

-- The unique indexes of the two keys. Rows that already share a key with an
-- older living row (accounts made before the keys were compared this way)
-- keep their text and their access: they are named in the index's condition
-- and left out of it, and a warning says how many there are. The oldest row
-- of each key stays in the index, so no further account can take that key.
-- Such rows also get a plain index for the lookups, which cannot use an
-- index whose condition names rows.
DO $$
DECLARE
    shared UUID[];
BEGIN
    DROP INDEX IF EXISTS uq_patients_username;
    IF to_regclass('uq_patients_username_ci') IS NULL THEN
        SELECT array_agg(id) INTO shared FROM (
            SELECT id, row_number() OVER (PARTITION BY lower(username) ORDER BY created_at, id) AS n
            FROM patients WHERE deleted_at IS NULL AND username IS NOT NULL
        ) s WHERE n > 1;
        IF shared IS NULL THEN
            CREATE UNIQUE INDEX uq_patients_username_ci ON patients (lower(username))
                WHERE deleted_at IS NULL AND username IS NOT NULL;
        ELSE
            RAISE WARNING '% patients share a username with an older patient in another letter case; they are left out of uq_patients_username_ci',
                cardinality(shared);
            EXECUTE format('CREATE UNIQUE INDEX uq_patients_username_ci ON patients (lower(username)) '
                           'WHERE deleted_at IS NULL AND username IS NOT NULL AND id <> ALL (%L::uuid[])', shared);
            CREATE INDEX IF NOT EXISTS idx_patients_username_ci ON patients (lower(username))
                WHERE deleted_at IS NULL AND username IS NOT NULL;
        END IF;
    END IF;

    DROP INDEX IF EXISTS uq_patients_portal_phone;
    IF to_regclass('uq_patients_portal_phone_key') IS NULL THEN
        SELECT array_agg(id) INTO shared FROM (
            SELECT id, row_number() OVER (PARTITION BY portal_phone_key(phone) ORDER BY created_at, id) AS n
            FROM patients WHERE deleted_at IS NULL AND portal_enabled AND portal_phone_key(phone) IS NOT NULL
        ) s WHERE n > 1;
        IF shared IS NULL THEN
            CREATE UNIQUE INDEX uq_patients_portal_phone_key ON patients (portal_phone_key(phone))
                WHERE deleted_at IS NULL AND portal_enabled;
        ELSE
            RAISE WARNING '% portal accounts share a phone number with an older portal account; they are left out of uq_patients_portal_phone_key',
                cardinality(shared);
            EXECUTE format('CREATE UNIQUE INDEX uq_patients_portal_phone_key ON patients (portal_phone_key(phone)) '
                           'WHERE deleted_at IS NULL AND portal_enabled AND id <> ALL (%L::uuid[])', shared);
            CREATE INDEX IF NOT EXISTS idx_patients_portal_phone_key ON patients (portal_phone_key(phone))
                WHERE deleted_at IS NULL AND portal_enabled;
        END IF;
    END IF;
END;
$$;
