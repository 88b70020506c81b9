-- The visit-bound programme registers. A register record belongs to the
-- health centre of its visit; a visit may hold several (the newest is the
-- one read by visit).

-- Immunizations given at a visit (mother and child health).
CREATE TABLE IF NOT EXISTS kia_immunizations (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    immunization_types TEXT[],
    notes TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_kia_immunizations_visit ON kia_immunizations (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_kia_immunizations_medical_record ON kia_immunizations (medical_record_id);

-- Family-planning assessments.
CREATE TABLE IF NOT EXISTS kb_assessments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    jumlah_anak_hidup_laki BIGINT NOT NULL DEFAULT 0,
    jumlah_anak_hidup_perempuan BIGINT NOT NULL DEFAULT 0,
    umur_anak_terkecil_tahun BIGINT NOT NULL DEFAULT 0,
    umur_anak_terkecil_bulan BIGINT NOT NULL DEFAULT 0,
    cara_kb_terakhir TEXT,
    status_peserta_kb TEXT,
    tahapan_ks TEXT,
    posisi_rahim TEXT,
    tanggal_haid_terakhir TIMESTAMPTZ,
    hamil_diduga_hamil BOOLEAN NOT NULL DEFAULT false,
    gpa_gravida BIGINT NOT NULL DEFAULT 0,
    gpa_partus BIGINT NOT NULL DEFAULT 0,
    gpa_abortus BIGINT NOT NULL DEFAULT 0,
    menyusui BOOLEAN NOT NULL DEFAULT false,
    riwayat_sakit_kuning BOOLEAN NOT NULL DEFAULT false,
    riwayat_pendarahan_pervaginan BOOLEAN NOT NULL DEFAULT false,
    riwayat_keputihan_lama BOOLEAN NOT NULL DEFAULT false,
    riwayat_tumor_payudara BOOLEAN NOT NULL DEFAULT false,
    riwayat_tumor_rahim BOOLEAN NOT NULL DEFAULT false,
    riwayat_tumor_indung_telur BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_iud_radang BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_iud_tumor BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_mop_diabetes BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_mop_pembekuan_darah BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_mop_orchitis BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_mop_tumor BOOLEAN NOT NULL DEFAULT false,
    alat_kontrasepsi_boleh TEXT,
    metode_dipilih TEXT,
    tanggal_dipesan_kembali TIMESTAMPTZ,
    tanggal_dicabut TIMESTAMPTZ,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_kb_assessments_visit ON kb_assessments (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_kb_assessments_medical_record ON kb_assessments (medical_record_id);

-- The follow-up observations of a family-planning assessment.
CREATE TABLE IF NOT EXISTS kb_observations (
    id                      UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    kb_assessment_id        UUID NOT NULL REFERENCES kb_assessments (id) ON DELETE CASCADE,
    tanggal_datang          TIMESTAMPTZ NOT NULL,
    tanggal_haid_terakhir   TIMESTAMPTZ,
    jenis_akseptor          TEXT,
    tekanan_darah           TEXT,
    berat_badan             DOUBLE PRECISION,
    komplikasi              BOOLEAN NOT NULL DEFAULT false,
    efek_samping            BOOLEAN NOT NULL DEFAULT false,
    kegagalan               BOOLEAN NOT NULL DEFAULT false,
    pemeriksaan_tindakan    TEXT,
    tanggal_dipesan_kembali TIMESTAMPTZ,
    keterangan              TEXT,
    created_at              TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at              TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by              UUID,
    updated_by              UUID
);
CREATE INDEX IF NOT EXISTS idx_kb_observations_assessment ON kb_observations (kb_assessment_id, tanggal_datang DESC);

-- MTBS assessments (ill children).
CREATE TABLE IF NOT EXISTS mtbs_assessments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    tidak_bisa_minum BOOLEAN NOT NULL DEFAULT false,
    memuntahkan_semuanya BOOLEAN NOT NULL DEFAULT false,
    kejang BOOLEAN NOT NULL DEFAULT false,
    gelisah_letargis BOOLEAN NOT NULL DEFAULT false,
    batuk BOOLEAN NOT NULL DEFAULT false,
    diare BOOLEAN NOT NULL DEFAULT false,
    demam BOOLEAN NOT NULL DEFAULT false,
    masalah_telinga BOOLEAN NOT NULL DEFAULT false,
    klasifikasi TEXT,
    tindakan TEXT,
    keluhan_detail JSONB,
    kunjungan_ulang_hari BIGINT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_mtbs_assessments_visit ON mtbs_assessments (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mtbs_assessments_medical_record ON mtbs_assessments (medical_record_id);

-- MTBM assessments (ill young infants).
CREATE TABLE IF NOT EXISTS mtbm_assessments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    nama_nakes TEXT,
    nama_asisten TEXT,
    bayi_sakit_apa TEXT,
    tidak_mau_minum_dan_muntah BOOLEAN NOT NULL DEFAULT false,
    riwayat_kejang BOOLEAN NOT NULL DEFAULT false,
    bergerak_hanya_jika_distimulasi BOOLEAN NOT NULL DEFAULT false,
    jumlah_nafas_dalam_1menit BIGINT,
    jumlah_nafas_kedua BIGINT,
    is_nafas_cepat BOOLEAN NOT NULL DEFAULT false,
    is_nafas_lambat BOOLEAN NOT NULL DEFAULT false,
    tarikan_dinding_dada_sangat_kuat BOOLEAN NOT NULL DEFAULT false,
    suhu_tubuh DOUBLE PRECISION,
    mata_bernanah TEXT,
    pusar_kemerahan_meluas_ke_dinding_perut BOOLEAN NOT NULL DEFAULT false,
    pusar_kemerahan_atau_bernanah BOOLEAN NOT NULL DEFAULT false,
    klasifikasi_keparahan TEXT,
    status_vitamin_k1_setelah_lahir BOOLEAN NOT NULL DEFAULT false,
    vit_k1_diberikan_hari_ini BOOLEAN NOT NULL DEFAULT false,
    status_imunisasi_hari_ini TEXT,
    imunisasi_yang_dibutuhkan_hari_ini TEXT,
    menilai_masalah_lain TEXT,
    keterangan TEXT,
    kunjungan_kembali_hari BIGINT,
    keluhan_ibu TEXT,
    tindakan_pengobatan_atas_keluhan_ibu TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_mtbm_assessments_visit ON mtbm_assessments (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mtbm_assessments_medical_record ON mtbm_assessments (medical_record_id);

-- Nutrition assessments.
CREATE TABLE IF NOT EXISTS nutrition_assessments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    umur_bulan BIGINT NOT NULL DEFAULT 0,
    berat_badan DOUBLE PRECISION,
    bb_u TEXT,
    n_t TEXT,
    tinggi_badan DOUBLE PRECISION,
    lingkar_pinggang DOUBLE PRECISION,
    tb_u TEXT,
    bb_tb TEXT,
    imt DOUBLE PRECISION,
    hasil_imt TEXT,
    lila DOUBLE PRECISION,
    kek TEXT,
    bb_lahir DOUBLE PRECISION,
    tb_lahir DOUBLE PRECISION,
    asi_eksklusif BOOLEAN NOT NULL DEFAULT false,
    vitamin_a TEXT,
    konseling TEXT,
    pmt BOOLEAN NOT NULL DEFAULT false,
    obat_cacing BOOLEAN NOT NULL DEFAULT false,
    gejala_gizi_buruk TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_nutrition_assessments_visit ON nutrition_assessments (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_nutrition_assessments_medical_record ON nutrition_assessments (medical_record_id);

-- Adolescent-health (PKPR) counselling assessments.
CREATE TABLE IF NOT EXISTS pkpr_assessments (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    medical_record_id UUID NOT NULL REFERENCES medical_records (id),
    visit_id          UUID NOT NULL REFERENCES visits (id),
    tempat_tinggal TEXT,
    nama_sekolah TEXT,
    kelas TEXT,
    kondisi_orang_tua TEXT,
    berat_badan DOUBLE PRECISION,
    tinggi_badan DOUBLE PRECISION,
    gangguan_haid BOOLEAN NOT NULL DEFAULT false,
    seks_pranikah BOOLEAN NOT NULL DEFAULT false,
    kehamilan BOOLEAN NOT NULL DEFAULT false,
    kehamilan_diinginkan BOOLEAN NOT NULL DEFAULT false,
    kehamilan_tidak_diinginkan BOOLEAN NOT NULL DEFAULT false,
    persalinan_remaja BOOLEAN NOT NULL DEFAULT false,
    abortus BOOLEAN NOT NULL DEFAULT false,
    anemia BOOLEAN NOT NULL DEFAULT false,
    kek_kep_imt BOOLEAN NOT NULL DEFAULT false,
    obesitas BOOLEAN NOT NULL DEFAULT false,
    merokok BOOLEAN NOT NULL DEFAULT false,
    alkohol BOOLEAN NOT NULL DEFAULT false,
    napza_lainnya BOOLEAN NOT NULL DEFAULT false,
    ims BOOLEAN NOT NULL DEFAULT false,
    isr BOOLEAN NOT NULL DEFAULT false,
    hiv BOOLEAN NOT NULL DEFAULT false,
    aids BOOLEAN NOT NULL DEFAULT false,
    psikologis BOOLEAN NOT NULL DEFAULT false,
    kesulitan_belajar BOOLEAN NOT NULL DEFAULT false,
    kdrt BOOLEAN NOT NULL DEFAULT false,
    masalah_lainnya BOOLEAN NOT NULL DEFAULT false,
    masalah_utama TEXT NOT NULL DEFAULT '',
    latar_belakang_masalah TEXT NOT NULL DEFAULT '',
    alternatif_pemecahan_masalah TEXT,
    keputusan_tindakan_klien TEXT,
    observasi TEXT,
    konselor TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by        UUID,
    updated_by        UUID
);
CREATE INDEX IF NOT EXISTS idx_pkpr_assessments_visit ON pkpr_assessments (visit_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pkpr_assessments_medical_record ON pkpr_assessments (medical_record_id);
