-- The administrator of a centre manages its own centre, not the registry of
-- every centre: the system administrator role gives up "puskesmas:write"
-- (creating, renaming and deactivating any centre), which stays with the
-- super administrator's "*". Roles a centre made itself keep what they hold.

DELETE FROM role_permissions rp
USING roles r, permissions p
WHERE rp.role_id = r.id AND rp.permission_id = p.id
  AND r.code = 'admin' AND r.is_system AND r.puskesmas_id IS NULL
  AND p.code = 'puskesmas:write';

-- A code added to the list later still goes to the administrator role, but
-- neither "*" nor "puskesmas:write".
CREATE OR REPLACE FUNCTION grant_new_permission_to_admin() RETURNS trigger AS $$
BEGIN
    IF NEW.code NOT IN ('*', 'puskesmas:write') THEN
        INSERT INTO role_permissions (role_id, permission_id)
        SELECT r.id, NEW.id FROM roles r
        WHERE r.code = 'admin' AND r.is_system AND r.puskesmas_id IS NULL
        ON CONFLICT DO NOTHING;
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
