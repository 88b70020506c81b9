-- The administrator of a centre holds every permission code but "*", so that
-- it can give every role of its centre (a caller grants only what it holds);
-- "*" stays with the super administrator.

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
