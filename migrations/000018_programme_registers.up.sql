-- The special programmes (their types, activities and participants), the
-- tuberculosis register hung on the participants, and the IMS and HIV
-- counselling records of a visit.

-- ---------------------------------------------------------------- special programmes

-- The programme types; a fixed list, read only by the server.
CREATE TABLE IF NOT EXISTS program_khusus_types (
    code         VARCHAR(30)  PRIMARY KEY,
    name         TEXT         NOT NULL,
    description  TEXT,
    sort_order   INTEGER      NOT NULL DEFAULT 0,
    is_active    BOOLEAN      NOT NULL DEFAULT TRUE
);

INSERT INTO program_khusus_types (code, name, description, sort_order) VALUES
    ('TB',       'Tuberkulosis',                'Penemuan, pengobatan dan pemantauan kasus tuberkulosis', 1),
    ('HIV',      'HIV/AIDS',                    'Konseling, tes dan pendampingan HIV', 2),
    ('IMS',      'Infeksi Menular Seksual',     'Pemeriksaan dan pengobatan infeksi menular seksual', 3),
    ('KUSTA',    'Kusta',                       'Penemuan dan pengobatan kasus kusta', 4),
    ('MALARIA',  'Malaria',                     NULL, 5),
    ('DBD',      'Demam Berdarah Dengue',       'Pemberantasan sarang nyamuk dan surveilans', 6),
    ('PTM',      'Penyakit Tidak Menular',      'Posbindu dan skrining penyakit tidak menular', 7),
    ('JIWA',     'Kesehatan Jiwa',              NULL, 8),
    ('LANSIA',   'Kesehatan Lansia',            'Posyandu lansia', 9),
    ('UKS',      'Usaha Kesehatan Sekolah',     'Penjaringan kesehatan anak sekolah', 10)
ON CONFLICT (code) DO NOTHING;

-- An activity of a health centre under a programme type. The type code is
-- kept as sent (not a reference): the list of types may change later.
CREATE TABLE IF NOT EXISTS program_khusus_activities (
    id                 UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    puskesmas_id       UUID         NOT NULL REFERENCES puskesmas (id),
    program_type_code  TEXT         NOT NULL,
    activity_date      DATE         NOT NULL,
    location           TEXT,
    notes              TEXT,
    created_by         UUID,
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_program_khusus_activities_centre_date
    ON program_khusus_activities (puskesmas_id, activity_date DESC);

-- A patient who took part in an activity, perhaps at a visit.
CREATE TABLE IF NOT EXISTS program_khusus_participants (
    id           UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    activity_id  UUID         NOT NULL REFERENCES program_khusus_activities (id) ON DELETE CASCADE,
    patient_id   UUID         NOT NULL REFERENCES patients (id),
    visit_id     UUID         REFERENCES visits (id),
    status       TEXT         NOT NULL DEFAULT 'hadir',
    notes        TEXT,
    created_by   UUID,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_program_khusus_participants_activity ON program_khusus_participants (activity_id);
CREATE INDEX IF NOT EXISTS idx_program_khusus_participants_visit
    ON program_khusus_participants (visit_id, created_at DESC) WHERE visit_id IS NOT NULL;

-- ---------------------------------------------------------------- tuberculosis

-- The TB record of a participant and its four lists, each replaced whole on
-- every save. The date texts of the lists are kept as the client sent them.
CREATE TABLE IF NOT EXISTS tb_details (
    id                         UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    participant_id             UUID         NOT NULL REFERENCES program_khusus_participants (id),
    jenis_kasus                TEXT         NOT NULL DEFAULT '',
    tipe_pasien                TEXT         NOT NULL DEFAULT '',
    hasil_bta                  TEXT         NOT NULL DEFAULT '',
    hasil_rontgen              TEXT         NOT NULL DEFAULT '',
    hasil_tcm                  TEXT,
    skoring_anak               INTEGER,
    regimen_obat               TEXT         NOT NULL DEFAULT '',
    fase_pengobatan            TEXT         NOT NULL DEFAULT '',
    oat_guide                  TEXT,
    oat_form                   TEXT,
    medicine_source            TEXT,
    treatment_duration_months  INTEGER,
    treatment_start_month      TEXT,
    created_at                 TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at                 TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_tb_details_participant ON tb_details (participant_id, created_at DESC);

CREATE TABLE IF NOT EXISTS tb_household_contacts (
    id                UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    tb_detail_id      UUID         NOT NULL REFERENCES tb_details (id) ON DELETE CASCADE,
    name              TEXT         NOT NULL DEFAULT '',
    gender            TEXT         NOT NULL DEFAULT '',
    age               INTEGER      NOT NULL DEFAULT 0,
    examination_date  TEXT,
    result            TEXT         NOT NULL DEFAULT '',
    created_at        TIMESTAMPTZ  NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS idx_tb_household_contacts_detail ON tb_household_contacts (tb_detail_id);

CREATE TABLE IF NOT EXISTS tb_sputum_tests (
    id              UUID              PRIMARY KEY DEFAULT uuid_generate_v4(),
    tb_detail_id    UUID              NOT NULL REFERENCES tb_details (id) ON DELETE CASCADE,
    month_number    INTEGER           NOT NULL DEFAULT 0,
    test_date       TEXT,
    lab_reg_number  TEXT              NOT NULL DEFAULT '',
    result          TEXT              NOT NULL DEFAULT '',
    body_weight     DOUBLE PRECISION  NOT NULL DEFAULT 0,
    created_at      TIMESTAMPTZ       NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS idx_tb_sputum_tests_detail ON tb_sputum_tests (tb_detail_id);

CREATE TABLE IF NOT EXISTS tb_adherence (
    id            UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    tb_detail_id  UUID         NOT NULL REFERENCES tb_details (id) ON DELETE CASCADE,
    date          TEXT,
    status        TEXT         NOT NULL,
    created_at    TIMESTAMPTZ  NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS idx_tb_adherence_detail ON tb_adherence (tb_detail_id);

CREATE TABLE IF NOT EXISTS tb_visit_card (
    id                 UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    tb_detail_id       UUID         NOT NULL REFERENCES tb_details (id) ON DELETE CASCADE,
    visit_date         TEXT,
    registration_room  TEXT         NOT NULL DEFAULT '',
    treatment_stage    TEXT         NOT NULL DEFAULT '',
    medicine_amount    TEXT         NOT NULL DEFAULT '',
    next_visit_date    TEXT,
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX IF NOT EXISTS idx_tb_visit_card_detail ON tb_visit_card (tb_detail_id);

-- ---------------------------------------------------------------- IMS

-- One IMS assessment per visit; saves upsert on the visit.
CREATE TABLE IF NOT EXISTS ims_assessments (
    id                                          UUID              PRIMARY KEY DEFAULT uuid_generate_v4(),
    participant_id                              UUID              NOT NULL REFERENCES program_khusus_participants (id),
    visit_id                                    UUID              NOT NULL REFERENCES visits (id),
    tenaga_medis                                TEXT,
    asisten                                     TEXT,
    status_kunjungan                            TEXT,
    status_rujukan                              TEXT,
    kelompok_risiko                             TEXT,
    kunjungan_ke                                INTEGER,
    alasan_kunjungan                            TEXT,
    keluhan_ims                                 JSONB,
    status_kehamilan                            BOOLEAN,
    hubungan_seks_terakhir                      INTEGER,
    kondom_hubungan_seks_terakhir               BOOLEAN,
    jumlah_pasangan_seks_1_mg_terakhir          INTEGER,
    kondom_hubungan_seks_1_mg_terakhir          TEXT,
    kondom_hubungan_dengan_pacar_1_mg_terakhir  TEXT,
    cuci_vagina                                 BOOLEAN,
    hasil_anamnesa_lainnya                      TEXT,
    tanda_klinis                                JSONB,
    diagnosis_periksa_fisik                     JSONB,
    rujuk_laboratorium                          BOOLEAN,
    pnm_uretra_serviks                          TEXT,
    diplokokus_intrasel_uretra_serviks          TEXT,
    pnm_anus                                    TEXT,
    diplokokus_intrasel_anus                    TEXT,
    t_vaginalis                                 TEXT,
    kandida                                     TEXT,
    ph                                          TEXT,
    nilai_ph                                    DOUBLE PRECISION,
    sniff_test                                  TEXT,
    rpr_vdrl                                    TEXT,
    tpha_tppa                                   TEXT,
    rpr_vdrl_titer                              TEXT,
    hasil_pemeriksaan_laboratorium_lainnya      TEXT,
    ditest_sifilis                              BOOLEAN,
    diagnosis_akhir                             JSONB,
    diagnosa_lainnya                            TEXT,
    pengobatan                                  JSONB,
    jumlah_kondom_diberikan                     INTEGER,
    jumlah_materi_kie_diberikan                 INTEGER,
    catatan                                     TEXT,
    created_at                                  TIMESTAMPTZ       NOT NULL DEFAULT NOW(),
    updated_at                                  TIMESTAMPTZ       NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_ims_assessments_visit ON ims_assessments (visit_id);

-- ---------------------------------------------------------------- HIV counselling

-- One HIV counselling record per visit; saves upsert on the visit.
CREATE TABLE IF NOT EXISTS hiv_counselings (
    id                                      UUID         PRIMARY KEY DEFAULT uuid_generate_v4(),
    visit_id                                UUID         NOT NULL REFERENCES visits (id),
    participant_id                          UUID         NOT NULL REFERENCES program_khusus_participants (id),
    tanggal_konseling_hiv                   TIMESTAMPTZ,
    tenaga_medis                            TEXT         NOT NULL DEFAULT '',
    asisten                                 TEXT         NOT NULL DEFAULT '',
    status_kunjungan                        TEXT         NOT NULL DEFAULT '',
    status_rujukan                          TEXT         NOT NULL DEFAULT '',
    kelompok_risiko                         TEXT         NOT NULL DEFAULT '',
    klien_punya_pasangan_tetap              BOOLEAN,
    tanggal_lahir_pasangan                  TIMESTAMPTZ,
    status_pasangan                         TEXT         NOT NULL DEFAULT '',
    tanggal_tes_terakhir_pasangan           TIMESTAMPTZ,
    tanggal_pra_tes_hiv                     TIMESTAMPTZ,
    status_klien                            TEXT         NOT NULL DEFAULT '',
    alasan_tes                              TEXT[],
    mengetahui_adanya_tes_dari              TEXT         NOT NULL DEFAULT '',
    hubungan_seks_vaginal_berisiko          BOOLEAN,
    tanggal_hubungan_seks_vaginal_berisiko  TIMESTAMPTZ,
    anal_seks_berisiko                      BOOLEAN,
    tanggal_anal_seks_berisiko              TIMESTAMPTZ,
    bergantian_peralatan_suntik             BOOLEAN,
    tanggal_bergantian_peralatan_suntik     TIMESTAMPTZ,
    transfusi_darah                         BOOLEAN,
    tanggal_transfusi_darah                 TIMESTAMPTZ,
    transmisi_ibu_ke_anak                   BOOLEAN,
    tanggal_transmisi_ibu_ke_anak           TIMESTAMPTZ,
    risiko_lainnya                          BOOLEAN,
    tanggal_risiko_lainnya                  TIMESTAMPTZ,
    keterangan_risiko_lainnya               TEXT         NOT NULL DEFAULT '',
    periode_jendela                         BOOLEAN,
    kesediaan_untuk_tes                     BOOLEAN,
    pernah_tes_hiv_sebelumnya               BOOLEAN,
    tempat_tes_sebelumnya                   TEXT         NOT NULL DEFAULT '',
    tanggal_tes_sebelumnya                  TIMESTAMPTZ,
    hasil_tes_sebelumnya                    TEXT         NOT NULL DEFAULT '',
    klien_wbp                               BOOLEAN,
    tanggal_pemberian_informasi             TIMESTAMPTZ,
    pernah_tes_hiv_sebelumnya_tipk          BOOLEAN,
    tempat_tes_sebelumnya_tipk              TEXT         NOT NULL DEFAULT '',
    tanggal_tes_sebelumnya_tipk             TIMESTAMPTZ,
    hasil_tes_sebelumnya_tipk               TEXT         NOT NULL DEFAULT '',
    penyakit_terkait_pasien                 TEXT[],
    kesediaan_untuk_tes_tipk                BOOLEAN,
    tanggal_tes_hiv                         TIMESTAMPTZ,
    jenis_tes                               TEXT         NOT NULL DEFAULT '',
    hasil_tes_r1                            TEXT         NOT NULL DEFAULT '',
    nama_reagen_r1                          TEXT         NOT NULL DEFAULT '',
    hasil_tes_r2                            TEXT         NOT NULL DEFAULT '',
    nama_reagen_r2                          TEXT         NOT NULL DEFAULT '',
    hasil_tes_r3                            TEXT         NOT NULL DEFAULT '',
    nama_reagen_r3                          TEXT         NOT NULL DEFAULT '',
    kesimpulan_hasil                        TEXT         NOT NULL DEFAULT '',
    nomor_registrasi_nasional_pdp           TEXT         NOT NULL DEFAULT '',
    tanggal_masuk_pdp                       TIMESTAMPTZ,
    tindak_lanjut_tipk                      TEXT[],
    tanggal_konseling_pasca_tes             TIMESTAMPTZ,
    terima_hasil                            BOOLEAN,
    kaji_gejala_tb                          BOOLEAN,
    jumlah_kondom_diberikan                 INTEGER      NOT NULL DEFAULT 0,
    tindak_lanjut_kts                       TEXT[],
    nama_konselor                           TEXT         NOT NULL DEFAULT '',
    status_layanan                          TEXT         NOT NULL DEFAULT '',
    jenis_pelayanan                         TEXT         NOT NULL DEFAULT '',
    status_hiv_pasangan                     TEXT         NOT NULL DEFAULT '',
    created_at                              TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at                              TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_hiv_counselings_visit ON hiv_counselings (visit_id);
