-- The charges and payments of a visit, and the function that draws payment
-- numbers. The visit's total, amount paid and payment status (columns of
-- visits) are recomputed from these rows after each charge and payment.

-- One row per chargeable item of a visit; never changed or deleted.
CREATE TABLE IF NOT EXISTS visit_charges (
    id               UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id         UUID             NOT NULL REFERENCES visits (id),
    puskesmas_id     UUID             NOT NULL REFERENCES puskesmas (id),
    -- A tariff of the price list; stored as given, not looked up.
    tariff_id        UUID,
    charge_type      VARCHAR(20)      NOT NULL,
    charge_code      TEXT,
    charge_name      TEXT             NOT NULL,
    quantity         DOUBLE PRECISION NOT NULL CHECK (quantity >= 0),
    unit_price       DOUBLE PRECISION NOT NULL CHECK (unit_price >= 0),
    total_amount     DOUBLE PRECISION NOT NULL,
    is_bpjs_covered  BOOLEAN          NOT NULL DEFAULT FALSE,
    bpjs_amount      DOUBLE PRECISION,
    notes            TEXT,
    -- The moment of the insert, not of its transaction's start: rows are
    -- inserted under the visit's row lock, so this is their creation order.
    created_at       TIMESTAMPTZ      NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX IF NOT EXISTS idx_visit_charges_visit ON visit_charges (visit_id, created_at);

-- One row per payment received; never changed or deleted.
CREATE TABLE IF NOT EXISTS payments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id          UUID             NOT NULL REFERENCES visits (id),
    puskesmas_id      UUID             NOT NULL REFERENCES puskesmas (id),
    payment_number    VARCHAR(30)      NOT NULL,
    payment_date      TIMESTAMPTZ      NOT NULL,
    payment_method    VARCHAR(20)      NOT NULL,
    amount            DOUBLE PRECISION NOT NULL CHECK (amount > 0),
    reference_number  TEXT,
    notes             TEXT,
    created_at        TIMESTAMPTZ      NOT NULL DEFAULT clock_timestamp(),
    created_by        UUID
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_payments_puskesmas_number ON payments (puskesmas_id, payment_number);
CREATE INDEX IF NOT EXISTS idx_payments_visit ON payments (visit_id, created_at);
CREATE INDEX IF NOT EXISTS idx_payments_puskesmas_date ON payments (puskesmas_id, payment_date);

-- ---------------------------------------------------------------- numbering

-- The last payment number drawn per health centre and date. Drawing is one
-- INSERT ... ON CONFLICT DO UPDATE ... RETURNING, which takes the row lock:
-- simultaneous callers wait for each other and never get the same number. A
-- number drawn by a transaction that rolls back is given back with it.
CREATE TABLE IF NOT EXISTS payment_number_counters (
    puskesmas_id  UUID         NOT NULL,
    period        VARCHAR(10)  NOT NULL,  -- 'YYYY-MM-DD'
    last_value    BIGINT       NOT NULL,
    updated_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (puskesmas_id, period)
);

-- Payment number of a health centre on a date ("YYYY-MM-DD"): "PAY" + the
-- date as YYYYMMDD + "-" + a running number of at least four digits that
-- starts at 1 on each date, e.g. PAY20250303-0007.
CREATE OR REPLACE FUNCTION get_next_payment_number(p_puskesmas_id UUID, p_date TEXT) RETURNS TEXT AS $$
DECLARE
    v_date  DATE := p_date::date;
    v_next  BIGINT;
BEGIN
    INSERT INTO payment_number_counters AS c (puskesmas_id, period, last_value)
    VALUES (p_puskesmas_id, to_char(v_date, 'YYYY-MM-DD'), 1)
    ON CONFLICT (puskesmas_id, period)
    DO UPDATE SET last_value = c.last_value + 1, updated_at = NOW()
    RETURNING c.last_value INTO v_next;
    RETURN 'PAY' || to_char(v_date, 'YYYYMMDD') || '-' ||
           CASE WHEN length(v_next::text) >= 4 THEN v_next::text ELSE lpad(v_next::text, 4, '0') END;
END;
$$ LANGUAGE plpgsql VOLATILE;
