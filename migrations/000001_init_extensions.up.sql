-- Extensions the schema relies on: UUID defaults (uuid_generate_v4,
-- gen_random_uuid), pgcrypto's digests and trigram indexes for name search.
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE EXTENSION IF NOT EXISTS pgcrypto;
CREATE EXTENSION IF NOT EXISTS pg_trgm;
