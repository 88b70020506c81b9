-- Laboratory orders with their items (one per ordered test), specimens and
-- results (one per item), and radiology orders with their examinations.

-- ---------------------------------------------------------------- numbering

-- One running counter per kind ('lab' or 'radiology'), health centre and day.
CREATE TABLE IF NOT EXISTS order_number_counters (
    kind          VARCHAR(10)  NOT NULL,
    puskesmas_id  UUID         NOT NULL,
    period        VARCHAR(10)  NOT NULL,  -- 'YYYY-MM-DD'
    last_value    BIGINT       NOT NULL,
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (kind, puskesmas_id, period)
);

-- The next value of a counter; concurrent callers each get their own value.
CREATE OR REPLACE FUNCTION order_number_counter_next(p_kind TEXT, p_puskesmas_id UUID, p_period TEXT)
    RETURNS BIGINT AS $$
    INSERT INTO order_number_counters AS c (kind, puskesmas_id, period, last_value)
    VALUES (p_kind, p_puskesmas_id, p_period, 1)
    ON CONFLICT (kind, puskesmas_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value;
$$ LANGUAGE sql VOLATILE;

-- "<prefix>" + today as YYYYMMDD + "-" + a running number of at least four
-- digits that starts at 1 every day, e.g. LAB20250303-0007.
CREATE OR REPLACE FUNCTION order_number_next(p_kind TEXT, p_prefix TEXT, p_puskesmas_id UUID)
    RETURNS TEXT AS $$
DECLARE
    v_day   DATE   := CURRENT_DATE;
    v_value BIGINT := order_number_counter_next(p_kind, p_puskesmas_id, to_char(v_day, 'YYYY-MM-DD'));
BEGIN
    RETURN p_prefix || to_char(v_day, 'YYYYMMDD') || '-' ||
           CASE WHEN length(v_value::text) >= 4 THEN v_value::text ELSE lpad(v_value::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;

CREATE OR REPLACE FUNCTION get_next_lab_order_number(p_puskesmas_id UUID) RETURNS TEXT AS $$
    SELECT order_number_next('lab', 'LAB', p_puskesmas_id);
$$ LANGUAGE sql VOLATILE;

CREATE OR REPLACE FUNCTION get_next_radiology_order_number(p_puskesmas_id UUID) RETURNS TEXT AS $$
    SELECT order_number_next('radiology', 'RAD', p_puskesmas_id);
$$ LANGUAGE sql VOLATILE;

-- ---------------------------------------------------------------- laboratory

CREATE TABLE IF NOT EXISTS lab_orders (
    id                 UUID         PRIMARY KEY,
    visit_id           UUID         NOT NULL REFERENCES visits (id),
    medical_record_id  UUID,
    puskesmas_id       UUID         NOT NULL REFERENCES puskesmas (id),
    order_number       VARCHAR(30)  NOT NULL,
    order_date         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    status             VARCHAR(30)  NOT NULL DEFAULT 'pending'
                       CHECK (status IN ('pending', 'specimen_collected', 'in_progress', 'completed', 'cancelled')),
    notes              TEXT,
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    created_by         UUID
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_lab_orders_puskesmas_number ON lab_orders (puskesmas_id, order_number);
CREATE INDEX IF NOT EXISTS idx_lab_orders_puskesmas_date ON lab_orders (puskesmas_id, order_date DESC, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_lab_orders_visit ON lab_orders (visit_id, order_date DESC);

CREATE TABLE IF NOT EXISTS lab_order_items (
    id                     UUID         PRIMARY KEY,
    lab_order_id           UUID         NOT NULL REFERENCES lab_orders (id),
    lab_test_id            UUID         NOT NULL REFERENCES lab_tests (id),
    priority               INTEGER      NOT NULL DEFAULT 0,
    -- 'pending' at insert, 'specimen_collected' once a specimen is recorded.
    status                 VARCHAR(30)  NOT NULL DEFAULT 'pending',
    specimen_collected_at  TIMESTAMPTZ,
    specimen_collected_by  UUID,
    specimen_notes         TEXT,
    notes                  TEXT,
    created_at             TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_lab_order_items_order ON lab_order_items (lab_order_id, priority);

CREATE TABLE IF NOT EXISTS lab_results (
    id                    UUID              PRIMARY KEY,
    lab_order_item_id     UUID              NOT NULL REFERENCES lab_order_items (id),
    result_value_numeric  DOUBLE PRECISION,
    result_value_text     TEXT,
    result_value_option   TEXT,
    unit                  VARCHAR(50),
    abnormal_flag         VARCHAR(2)        CHECK (abnormal_flag IN ('', 'N', 'H', 'L', 'HH', 'LL')),
    reference_range       TEXT,
    notes                 TEXT,
    status                VARCHAR(20)       NOT NULL DEFAULT 'entered' CHECK (status IN ('entered', 'verified')),
    entered_at            TIMESTAMPTZ,
    entered_by            UUID,
    verified_at           TIMESTAMPTZ,
    verified_by           UUID,
    created_at            TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
-- One result per order item.
CREATE UNIQUE INDEX IF NOT EXISTS uq_lab_results_item ON lab_results (lab_order_item_id);

-- ---------------------------------------------------------------- radiology

CREATE TABLE IF NOT EXISTS radiology_orders (
    id                 UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id           UUID         NOT NULL REFERENCES visits (id),
    puskesmas_id       UUID         NOT NULL REFERENCES puskesmas (id),
    order_number       VARCHAR(30)  NOT NULL,
    order_date         DATE,
    clinical_findings  TEXT,
    request_notes      TEXT,
    status             VARCHAR(20)  DEFAULT 'pending',
    priority           VARCHAR(20)  DEFAULT 'routine',
    modality           VARCHAR(50)  DEFAULT 'radiology',
    created_at         TIMESTAMPTZ,
    created_by         UUID,
    updated_at         TIMESTAMPTZ
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_radiology_orders_puskesmas_number ON radiology_orders (puskesmas_id, order_number);
CREATE INDEX IF NOT EXISTS idx_radiology_orders_visit ON radiology_orders (visit_id, puskesmas_id, created_at DESC);

CREATE TABLE IF NOT EXISTS radiology_order_items (
    id                  UUID          PRIMARY KEY DEFAULT uuid_generate_v4(),
    radiology_order_id  UUID          NOT NULL REFERENCES radiology_orders (id),
    examination_name    VARCHAR(255)  NOT NULL,
    body_part           VARCHAR(100),
    notes               TEXT,
    created_at          TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS idx_radiology_order_items_order ON radiology_order_items (radiology_order_id);
