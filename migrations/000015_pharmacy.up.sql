-- The pharmacy: stock entries with their movement ledger, the dispensing of
-- prescription items, and purchase orders with their lines.

-- ---------------------------------------------------------------- stock

CREATE TABLE IF NOT EXISTS medicine_stocks (
    id                     UUID              PRIMARY KEY,
    puskesmas_id           UUID              NOT NULL REFERENCES puskesmas (id),
    medicine_reference_id  UUID              NOT NULL REFERENCES medicine_references (id),
    batch_number           TEXT,
    expiry_date            DATE,
    -- Changed only by relative updates that keep it at 0 or above.
    quantity               DOUBLE PRECISION  NOT NULL DEFAULT 0 CHECK (quantity >= 0),
    unit_id                UUID,
    unit_text              TEXT,
    unit_cost              DOUBLE PRECISION  NOT NULL DEFAULT 0,
    shelf_location         TEXT,
    is_active              BOOLEAN           NOT NULL DEFAULT TRUE,
    created_at             TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at             TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
-- One stock entry per centre, medicine, batch and expiry date: the key that
-- a stock-in and a receipt book into. An absent batch is the empty one, an
-- absent expiry date the last day there is.
CREATE UNIQUE INDEX IF NOT EXISTS uq_medicine_stocks_key ON medicine_stocks
    (puskesmas_id, medicine_reference_id, (COALESCE(batch_number, '')), (COALESCE(expiry_date, DATE '9999-12-31')));
CREATE INDEX IF NOT EXISTS idx_medicine_stocks_medicine ON medicine_stocks (medicine_reference_id);

-- Append-only: one row per change of a stock entry's quantity.
CREATE TABLE IF NOT EXISTS stock_movements (
    id                     UUID              PRIMARY KEY,
    puskesmas_id           UUID              NOT NULL REFERENCES puskesmas (id),
    stock_id               UUID              REFERENCES medicine_stocks (id),
    medicine_reference_id  UUID              NOT NULL,
    movement_type          TEXT              NOT NULL CHECK (movement_type IN ('in', 'out')),
    quantity               DOUBLE PRECISION  NOT NULL,
    quantity_before        DOUBLE PRECISION,
    quantity_after         DOUBLE PRECISION,
    batch_number           TEXT,
    expiry_date            DATE,
    unit_id                UUID,
    unit_text              TEXT,
    reference_type         TEXT,
    reference_id           UUID,
    notes                  TEXT,
    movement_date          TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    created_at             TIMESTAMPTZ       NOT NULL DEFAULT clock_timestamp(),
    created_by             UUID
);
CREATE INDEX IF NOT EXISTS idx_stock_movements_stock ON stock_movements (stock_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_stock_movements_medicine
    ON stock_movements (puskesmas_id, medicine_reference_id, created_at DESC);

-- ---------------------------------------------------------------- dispensing

CREATE TABLE IF NOT EXISTS dispensings (
    id                    UUID              PRIMARY KEY,
    puskesmas_id          UUID              NOT NULL REFERENCES puskesmas (id),
    prescription_id       UUID              NOT NULL REFERENCES prescriptions (id),
    prescription_item_id  UUID              NOT NULL REFERENCES prescription_items (id),
    stock_id              UUID              REFERENCES medicine_stocks (id),
    quantity_dispensed    DOUBLE PRECISION  NOT NULL,
    unit_text             TEXT,
    status                TEXT              NOT NULL DEFAULT 'pending',
    dispensed_at          TIMESTAMPTZ,
    dispensed_by          UUID,
    notes                 TEXT,
    created_at            TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
-- A prescription item is dispensed once.
CREATE UNIQUE INDEX IF NOT EXISTS uq_dispensings_item ON dispensings (prescription_item_id);
CREATE INDEX IF NOT EXISTS idx_dispensings_prescription ON dispensings (prescription_id);

-- ---------------------------------------------------------------- purchase orders

CREATE TABLE IF NOT EXISTS purchase_orders (
    id                UUID              PRIMARY KEY,
    puskesmas_id      UUID              NOT NULL REFERENCES puskesmas (id),
    order_number      VARCHAR(30)       NOT NULL,
    order_date        DATE              NOT NULL,
    supplier_name     TEXT,
    supplier_address  TEXT,
    status            VARCHAR(20)       NOT NULL DEFAULT 'draft'
                      CHECK (status IN ('draft', 'ordered', 'received', 'cancelled')),
    total_amount      DOUBLE PRECISION  NOT NULL DEFAULT 0,
    notes             TEXT,
    created_at        TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    created_by        UUID
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_purchase_orders_puskesmas_number ON purchase_orders (puskesmas_id, order_number);
CREATE INDEX IF NOT EXISTS idx_purchase_orders_puskesmas_date ON purchase_orders (puskesmas_id, order_date DESC);

CREATE TABLE IF NOT EXISTS purchase_order_items (
    id                     UUID              PRIMARY KEY,
    purchase_order_id      UUID              NOT NULL REFERENCES purchase_orders (id),
    medicine_reference_id  UUID              NOT NULL REFERENCES medicine_references (id),
    batch_number           TEXT,
    expiry_date            DATE,
    quantity_ordered       DOUBLE PRECISION  NOT NULL CHECK (quantity_ordered > 0),
    quantity_received      DOUBLE PRECISION  NOT NULL DEFAULT 0
                           CHECK (quantity_received >= 0 AND quantity_received <= quantity_ordered),
    unit_id                UUID,
    unit_text              TEXT,
    unit_price             DOUBLE PRECISION  NOT NULL DEFAULT 0,
    total_price            DOUBLE PRECISION  NOT NULL DEFAULT 0,
    notes                  TEXT,
    created_at             TIMESTAMPTZ       NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS idx_purchase_order_items_order ON purchase_order_items (purchase_order_id, created_at);

-- One running counter per health centre and month, drawn atomically.
CREATE TABLE IF NOT EXISTS purchase_order_counters (
    puskesmas_id  UUID         NOT NULL,
    period        VARCHAR(7)   NOT NULL,  -- 'YYYY-MM'
    last_value    BIGINT       NOT NULL,
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (puskesmas_id, period)
);

-- "PO" + the month as YYYYMM + "-" + a running number of at least four
-- digits that starts at 1 every month, e.g. PO202503-0007. A number drawn by
-- a transaction that rolls back is drawn again by the next one.
CREATE OR REPLACE FUNCTION get_next_purchase_order_number(p_puskesmas_id UUID) RETURNS TEXT AS $$
DECLARE
    v_day  DATE := CURRENT_DATE;
    v_next BIGINT;
BEGIN
    INSERT INTO purchase_order_counters AS c (puskesmas_id, period, last_value)
    VALUES (p_puskesmas_id, to_char(v_day, 'YYYY-MM'), 1)
    ON CONFLICT (puskesmas_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value INTO v_next;
    RETURN 'PO' || to_char(v_day, 'YYYYMM') || '-' ||
           CASE WHEN length(v_next::text) >= 4 THEN v_next::text ELSE lpad(v_next::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;
