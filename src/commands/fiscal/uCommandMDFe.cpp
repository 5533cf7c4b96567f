/*
 * Serves the "mdfe.*" commands: listing, reading, creating, copying, editing, binning and
 * restoring MDF-e rows, while the sending, CIOT and child-list commands are only routed from here.
 * Execute runs the table guard and picks the method by command name; reads go straight to a query,
 * and writes run inside one transaction that first takes the locks they depend on. The status
 * column is the shared state: 'L' or NULL is a draft, 'A' authorised, 'F' closed and 'X' binned,
 * and cancelled is derived from 'A'. Creation, copying and restoring write the fiscal index row
 * together with the document. A row's lock comes before any decision on its status.
 */
#include "commands/fiscal/uCommandMDFe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "commands/fiscal/uFiscalDocumentoIndex.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/fiscal/uMDFeNumbers.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uValoresLinha.hpp"
#include "core/uplatform.hpp"

namespace {
// The shown situation is derived, not read from one column, and the order of the CASE arms
// matters: a row with status 'A' and cstat 101 is CANCELADO even if its situacao text says
// otherwise, because that arm stands before the plain 'A' one. The COALESCE on status keeps rows
// with a NULL status, since NULL <> 'X' would drop them. Both date limits are inclusive: data_fim
// 2024-03-10 becomes "before 2024-03-11", so a document issued at 23:59:59 on the 10th is still
// listed. The id in the ordering settles equal issue times, which keeps pages stable.
constexpr TSql kSqlListar{"mdfe.listar", R"sql(
SELECT id, idemp,
       COALESCE(ide_serie, 1) AS serie,
       COALESCE(ide_nmdf, 0) AS numero,
       COALESCE(ide_modal, 1) AS modal,
       COALESCE(ide_tpemit, 1) AS tpemit,
       COALESCE(to_char(ide_dhemi, 'YYYY-MM-DD HH24:MI:SS'), '') AS dhemi,
       COALESCE(ide_ufini, '') AS ufini,
       COALESCE(ide_uffim, '') AS uffim,
       COALESCE(rodo_veictracao_placa, '') AS placa,
       CASE WHEN status = 'X' THEN 'RASCUNHO'
            WHEN status = 'F' THEN 'ENCERRADO'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'CANCELADO'
            WHEN status = 'A' THEN 'AUTORIZADO'
            ELSE 'RASCUNHO' END AS situacao,
       COALESCE(cstat, 0) AS cstat,
       COALESCE(xmotivo, '') AS xmotivo,
       COALESCE(protocolo, '') AS nprot,
       COALESCE(chavemdfe, '') AS chmdfe,
       COALESCE(CAST(tot_vcarga AS double precision), 0) AS vcarga
  FROM mdfe.mdfe
 WHERE idemp = :idemp
   AND CASE WHEN :lixeira THEN status = 'X' ELSE COALESCE(status, 'L') <> 'X' END
   AND (CAST(:filtro AS text) = ''
        OR rodo_veictracao_placa ILIKE '%' || CAST(:filtro AS text) || '%'
        OR CAST(ide_nmdf AS text) ILIKE '%' || CAST(:filtro AS text) || '%'
        OR chavemdfe ILIKE '%' || CAST(:filtro AS text) || '%')
   AND CASE CAST(:situacao AS text)
            WHEN 'PENDENTE_ENCERRAMENTO' THEN status = 'A'
            WHEN 'AUTORIZADO' THEN status = 'A' AND COALESCE(situacao, '') <> 'CANCELADO' AND COALESCE(cstat, 0) <> 101
            WHEN 'ENCERRADO' THEN status = 'F'
            WHEN 'CANCELADO' THEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101)
            WHEN 'RASCUNHO' THEN COALESCE(status, 'L') = 'L'
            ELSE TRUE END
   AND (CAST(:data_ini AS date) IS NULL OR ide_dhemi >= CAST(:data_ini AS date))
   AND (CAST(:data_fim AS date) IS NULL OR ide_dhemi < CAST(:data_fim AS date) + 1)
 ORDER BY ide_dhemi DESC, id DESC
 LIMIT :limite OFFSET :offset
)sql"};

// One document with its header columns defaulted, so a NULL reaches the caller as a usable value.
// It returns both the raw status and the derived situacao; the CASE repeats the one in kSqlListar
// and has to change with it, or list and detail would disagree about the same row. Matching idemp
// beside id keeps a company from opening another's document.
constexpr TSql kSqlBuscar{"mdfe.buscar", R"sql(
SELECT id, idemp,
       COALESCE(status, '') AS status,
       COALESCE(cstat, 0) AS cstat,
       COALESCE(xmotivo, '') AS xmotivo,
       COALESCE(ide_cuf, 51) AS cuf,
       COALESCE(ide_serie, 1) AS serie,
       COALESCE(ide_nmdf, 0) AS numero,
       COALESCE(ide_modal, 1) AS modal,
       COALESCE(ide_tpemit, 1) AS tpemit,
       COALESCE(to_char(ide_dhemi, 'YYYY-MM-DD HH24:MI:SS'), '') AS dhemi,
       COALESCE(ide_ufini, '') AS ufini,
       COALESCE(ide_uffim, '') AS uffim,
       COALESCE(rodo_rntrc, '') AS rntrc,
       COALESCE(rodo_ciot, '') AS ciot,
       COALESCE(rodo_veictracao_placa, '') AS placa,
       COALESCE(rodo_veictracao_renavam, '') AS renavam,
       COALESCE(rodo_veictracao_tara, 0) AS tara,
       COALESCE(rodo_veictracao_capkg, 0) AS capkg,
       COALESCE(rodo_veictracao_capm3, 0) AS capm3,
       COALESCE(rodo_veictracao_tprod, 2) AS tprod,
       COALESCE(rodo_veictracao_tpcar, 2) AS tpcar,
       COALESCE(rodo_veictracao_uf, '') AS uf,
       COALESCE(prodpred_xprod, '') AS xprod,
       COALESCE(prodpred_tpcarga, '05') AS tpcarga,
       COALESCE(prodpred_ncm, '') AS ncm,
       COALESCE(crg_cmun, 0) AS codmuncarrega,
       COALESCE(crg_xmun, '') AS nommuncarrega,
       COALESCE(CAST(tot_vcarga AS double precision), 0) AS vcarga,
       COALESCE(tot_cunid, 1) AS cunid,
       COALESCE(CAST(tot_qcarga AS double precision), 0) AS qcarga,
       COALESCE(infpag_xnome, '') AS infpag_xnome,
       COALESCE(infpag_cnpjcpf, '') AS infpag_cnpjcpf,
       COALESCE(CAST(infpag_vcontrato AS double precision), 0) AS infpag_vcontrato,
       COALESCE(infpag_indpag, 0) AS infpag_indpag,
       COALESCE(infpag_codbanco, '') AS infpag_codbanco,
       COALESCE(infpag_codagencia, '') AS infpag_codagencia,
       COALESCE(infpag_conta, '') AS infpag_conta,
       COALESCE(rodo_cpfcnpj, '') AS rodo_cpfcnpj,
       COALESCE(infcpl, '') AS infcpl,
       COALESCE(chavemdfe, '') AS chmdfe,
       COALESCE(protocolo, '') AS nprot,
       CASE WHEN status = 'X' THEN 'RASCUNHO'
            WHEN status = 'F' THEN 'ENCERRADO'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'CANCELADO'
            WHEN status = 'A' THEN 'AUTORIZADO'
            ELSE 'RASCUNHO' END AS situacao
  FROM mdfe.mdfe
 WHERE id = :id AND idemp = :idemp
)sql"};

// The child queries filter by idmdfe alone and know nothing of the company, so they may run only
// after kSqlBuscar has found the header for the current company. Ordering by id gives the order of
// entry, which kSqlDuplicar also follows when it copies the rows.
constexpr TSql kSqlBuscarCondutores{"mdfe.buscar.condutores", R"sql(
SELECT * FROM mdfe.mdfe_condutor WHERE idmdfe = :id ORDER BY id
)sql"};
constexpr TSql kSqlBuscarReboques{"mdfe.buscar.reboques", R"sql(
SELECT * FROM mdfe.mdfe_veic_reboque WHERE idmdfe = :id ORDER BY id
)sql"};
constexpr TSql kSqlBuscarNFe{"mdfe.buscar.nfe", R"sql(
SELECT * FROM mdfe.mdfe_nfe WHERE idmdfe = :id ORDER BY id
)sql"};
// Gives each linked key, whether or not the company holds that CT-e; kSqlCteDetalhes returns rows
// only for keys that match one of the company's own. The two lists can therefore differ in length
// and must not be paired by position.
constexpr TSql kSqlBuscarCTe{"mdfe.buscar.cte", R"sql(
SELECT * FROM mdfe.mdfe_cte WHERE idmdfe = :id ORDER BY id
)sql"};
// The columns are named one by one, unlike the SELECT * queries, because vnf is cast to double
// precision; a column added to the table has to be added here as well.
constexpr TSql kSqlBuscarNF{"mdfe.buscar.nf", R"sql(
SELECT id, idmdfe, cnpj, uf, nnf, serie, demi, CAST(vnf AS double precision) AS vnf, codmun, nomemun
  FROM mdfe.mdfe_nf WHERE idmdfe = :id ORDER BY id
)sql"};
// Insertion id is the only order this list has, so rows deleted and entered again move to the end.
constexpr TSql kSqlBuscarPercurso{"mdfe.buscar.percurso", R"sql(
SELECT * FROM mdfe.mdfe_percurso WHERE idmdfe = :id ORDER BY id
)sql"};
// Sorted by instalment number first, so a plan typed out of order still reads 1, 2, 3; id
// separates rows that share a number.
constexpr TSql kSqlBuscarParcelas{"mdfe.buscar.parcelas", R"sql(
SELECT id, idmdfe, nparcela, dvenc, CAST(vparcela AS double precision) AS vparcela, xnome_contratante,
       cnpjcpf_contratante, indpag
  FROM mdfe.mdfe_parcela WHERE idmdfe = :id ORDER BY nparcela, id
)sql"};
// Named columns again for the sake of the cast on vcomp; the order is that of entry, not that of
// nparcela.
constexpr TSql kSqlBuscarComponentes{"mdfe.buscar.componentes", R"sql(
SELECT id, idmdfe, nparcela, tpcomp, CAST(vcomp AS double precision) AS vcomp, xcomp
  FROM mdfe.mdfe_componente WHERE idmdfe = :id ORDER BY id
)sql"};

// The company's CT-e carried, matched on the key's digits; a blank key matches nothing.
constexpr TSql kSqlCteDetalhes{"mdfe.buscar.cte_detalhes", R"sql(
SELECT c.id, c.chave_acesso, c.numero, c.serie, c.data_emissao, c.data_saida, c.natureza_carga,
       c.produto_predominante, c.descricao_produto,
       COALESCE(CAST(c.quantidade AS double precision), 0) AS quantidade, c.und_quantidade,
       COALESCE(CAST(c.valor_total AS double precision), 0) AS valor_total,
       COALESCE(CAST(c.valor_receber AS double precision), 0) AS valor_receber,
       c.tipo_servico, c.tomador_servico, c.rntrc, c.informacoes_complementares, c.obs,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.cmun_ini LIMIT 1), 0) AS cmun_ini,
       c.xmun_ini, c.uf_ini,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.cmun_fim LIMIT 1), 0) AS cmun_fim,
       c.xmun_fim, c.uf_fim,
       c.remetente_cpf_cnpj, c.remetente_razao_social, c.remetente_uf,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.remetente_cod_municipio LIMIT 1), 0)
           AS remetente_cod_municipio,
       c.remetente_municipio, c.remetente_endereco, c.remetente_numero, c.remetente_bairro, c.remetente_cep,
       c.remetente_fone, c.remetente_email,
       c.destinatario_cpf_cnpj, c.destinatario_razao_social, c.destinatario_uf,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.destinatario_cod_municipio LIMIT 1),
                0) AS destinatario_cod_municipio,
       c.destinatario_municipio, c.destinatario_endereco, c.destinatario_numero, c.destinatario_bairro,
       c.destinatario_cep, c.destinatario_fone, c.destinatario_email,
       c.expedidor_cpf_cnpj, c.expedidor_razao_social, c.expedidor_uf,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.expedidor_cod_municipio LIMIT 1), 0)
           AS expedidor_cod_municipio,
       c.expedidor_municipio, c.expedidor_endereco, c.expedidor_numero, c.expedidor_bairro, c.expedidor_cep,
       c.expedidor_fone, c.expedidor_email,
       c.recebedor_cpf_cnpj, c.recebedor_razao_social, c.recebedor_uf,
       COALESCE((SELECT m.cod FROM geral.muncp m WHERE CAST(m.id AS text) = c.recebedor_cod_municipio LIMIT 1), 0)
           AS recebedor_cod_municipio,
       c.recebedor_municipio, c.recebedor_endereco, c.recebedor_numero, c.recebedor_bairro, c.recebedor_cep,
       c.recebedor_fone, c.recebedor_email,
       COALESCE(cond.nome, '') AS motorista_nome,
       COALESCE(cond.cpf, '') AS motorista_cpf
  FROM mdfe.mdfe_cte mc
  JOIN cte.cte c
    ON c.idemp = :idemp
   AND regexp_replace(c.chave_acesso, '[^0-9]', '', 'g') = regexp_replace(mc.chcte, '[^0-9]', '', 'g')
  LEFT JOIN LATERAL (SELECT nome, cpf FROM cte.cte_condutor WHERE id_cte = c.id ORDER BY id LIMIT 1) cond ON TRUE
 WHERE mc.idmdfe = :id
   AND regexp_replace(mc.chcte, '[^0-9]', '', 'g') <> ''
 ORDER BY mc.id, c.id
)sql"};

// Creation and duplication read the series' highest number under this lock, taken by a statement of its own so
// that the numbering statement's snapshot is taken after the lock is held.
constexpr TSql kSqlTravarNumeracao{"mdfe.numeracao.travar", R"sql(
SELECT pg_advisory_xact_lock(hashtext('mdfe.numero.' || CAST(:idemp AS text) || '.' || CAST(:serie AS text)))
)sql"};

// The new number is one above the highest number in the series that has no successor, within 1 to
// 999999998. With 1, 2, 3 and 7 stored, both 3 and 7 lack a successor, so the result is 8. With 1,
// 2, 3, 999999998 and 999999999 stored, 999999998 has a successor and 999999999 is outside the
// range, so 3 wins and the result is 4: one row at the top end does not exhaust the series. An
// empty series yields 1. Rows without a series count as series 1.
constexpr TSql kSqlCriar{"mdfe.criar", R"sql(
INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, ide_tpamb, ide_modal, ide_tpemit, ide_tpemis, ide_dhemi,
                       ide_ufini, ide_uffim, rodo_rntrc, rodo_veictracao_placa, rodo_veictracao_renavam,
                       rodo_veictracao_tara, rodo_veictracao_capkg, rodo_veictracao_tprod, rodo_veictracao_tpcar,
                       rodo_veictracao_uf, crg_cmun, crg_xmun, prodpred_xprod, prodpred_tpcarga, prodpred_ncm,
                       tot_vcarga, tot_qcarga, tot_cunid, infcpl, rodo_ciot, status, cstat)
SELECT :idemp, :serie, COALESCE(MAX(n.ide_nmdf), 0) + 1, :tpamb, :modal, :tpemit, 1, CAST(:dhemi AS timestamp), :ufini,
       :uffim, :rntrc, :placa, :renavam, :tara, :capkg, :tprod, :tpcar, :uf, :codmuncarrega, :nommuncarrega, :xprod,
       :tpcarga, :ncm, CAST(:vcarga AS numeric), CAST(:qcarga AS numeric), :cunid, :infcpl, :ciot, 'L', 0
  FROM (SELECT 1) um
  LEFT JOIN mdfe.mdfe n
    ON n.idemp = :idemp AND COALESCE(n.ide_serie, 1) = :serie AND n.ide_nmdf BETWEEN 1 AND 999999998
   AND NOT EXISTS (SELECT 1 FROM mdfe.mdfe m
                    WHERE m.idemp = :idemp AND COALESCE(m.ide_serie, 1) = :serie AND m.ide_nmdf = n.ide_nmdf + 1)
RETURNING id, ide_nmdf AS numero, ide_serie AS serie, ide_dhemi AS dhemi, ide_ufini AS ufini, ide_uffim AS uffim,
          tot_vcarga AS vcarga, ide_tpamb AS tpamb
)sql"};
// The index row of a draft (creation and restore), kept when it exists.
constexpr TSql kSqlIndiceRascunho{"mdfe.indice.rascunho", R"sql(
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                              valor_total, status_fiscal, status_operacional, ambiente, origem, possui_xml,
                              possui_pdf)
SELECT m.idemp, 'MDFE', 58, m.id, NULLIF(m.ide_nmdf, 0), NULLIF(m.ide_serie, 0), m.ide_dhemi,
       NULLIF(concat_ws(' -> ', NULLIF(m.ide_ufini, ''), NULLIF(m.ide_uffim, '')), ''),
       COALESCE(m.tot_vcarga, 0), 'RASCUNHO', 'PENDENTE', COALESCE(NULLIF(m.ide_tpamb, 0), 2), 'ERP', FALSE, FALSE
  FROM mdfe.mdfe m
 WHERE m.id = :id AND m.idemp = :idemp AND COALESCE(m.status, 'L') = 'L'
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING
)sql"};

// Read after the row's lock and before numbering: the series chooses which numbering lock to take,
// with NULL read as 1 just as kSqlDuplicar reads it, and rascunho tells whether a pending send
// forbids the copy.
constexpr TSql kSqlSerieOrigem{"mdfe.duplicar.serie", R"sql(
SELECT COALESCE(ide_serie, 1) AS serie, COALESCE(status, 'L') = 'L' AS rascunho
  FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
)sql"};

// The copy, its child rows and its index row in one statement.
constexpr TSql kSqlDuplicar{"mdfe.duplicar", R"sql(
WITH origem AS (
    SELECT * FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp
), numero AS (
    SELECT COALESCE(MAX(m.ide_nmdf), 0) + 1 AS n
      FROM origem o
      LEFT JOIN mdfe.mdfe m
        ON m.idemp = :idemp AND COALESCE(m.ide_serie, 1) = COALESCE(o.ide_serie, 1) AND m.ide_nmdf BETWEEN 1 AND 999999998
       AND NOT EXISTS (SELECT 1 FROM mdfe.mdfe x
                        WHERE x.idemp = :idemp AND COALESCE(x.ide_serie, 1) = COALESCE(o.ide_serie, 1)
                          AND x.ide_nmdf = m.ide_nmdf + 1)
), copia AS (
    INSERT INTO mdfe.mdfe (idemp, ide_cuf, ide_tpamb, ide_tpemit, ide_modelo, ide_serie, ide_nmdf, ide_cmdf,
                           ide_modal, ide_dhemi, ide_tpemis, ide_ufini, ide_uffim, rodo_rntrc, rodo_ciot,
                           rodo_cpfcnpj, rodo_veictracao_cint, rodo_veictracao_placa, rodo_veictracao_renavam,
                           rodo_veictracao_tara, rodo_veictracao_capkg, rodo_veictracao_capm3,
                           rodo_veictracao_tprod, rodo_veictracao_tpcar, rodo_veictracao_uf, crg_cmun, crg_xmun,
                           desc_cmun, desc_xmun, prodpred_xprod, prodpred_tpcarga, prodpred_ncm, prodpred_cean,
                           prodpred_carrega_cep, prodpred_descarrega_cep, tot_qcte, tot_vcarga, tot_cunid,
                           tot_qcarga, infcpl, infadic_infcpl, infadfisco, infpag_xnome, infpag_cnpjcpf,
                           infpag_vcontrato, infpag_indpag, infpag_codbanco, infpag_codagencia, infpag_conta,
                           status, cstat, msnstat, xmotivo, recibo, protocolo, nprot, chavemdfe, chmdfe,
                           ide_dhemi_autorizado, situacao)
    SELECT o.idemp, o.ide_cuf, o.ide_tpamb, o.ide_tpemit, o.ide_modelo, o.ide_serie, n.n, NULL,
           o.ide_modal, LOCALTIMESTAMP(0), o.ide_tpemis, o.ide_ufini, o.ide_uffim, o.rodo_rntrc, '',
           o.rodo_cpfcnpj, o.rodo_veictracao_cint, o.rodo_veictracao_placa, o.rodo_veictracao_renavam,
           o.rodo_veictracao_tara, o.rodo_veictracao_capkg, o.rodo_veictracao_capm3,
           o.rodo_veictracao_tprod, o.rodo_veictracao_tpcar, o.rodo_veictracao_uf, o.crg_cmun, o.crg_xmun,
           o.desc_cmun, o.desc_xmun, o.prodpred_xprod, o.prodpred_tpcarga, o.prodpred_ncm, o.prodpred_cean,
           o.prodpred_carrega_cep, o.prodpred_descarrega_cep, o.tot_qcte, o.tot_vcarga, o.tot_cunid,
           o.tot_qcarga, o.infcpl, o.infadic_infcpl, o.infadfisco, o.infpag_xnome, o.infpag_cnpjcpf,
           o.infpag_vcontrato, o.infpag_indpag, o.infpag_codbanco, o.infpag_codagencia, o.infpag_conta,
           'L', 0, '', '', '', '', '', '', '', NULL, 'RASCUNHO'
      FROM origem o, numero n
    RETURNING id, idemp, ide_serie, ide_nmdf, ide_dhemi, ide_ufini, ide_uffim, tot_vcarga, ide_tpamb
), condutores AS (
    INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf)
    SELECT c.id, x.nome, x.cpf FROM copia c, mdfe.mdfe_condutor x WHERE x.idmdfe = :id ORDER BY x.id
), reboques AS (
    INSERT INTO mdfe.mdfe_veic_reboque (idmdfe, cint, placa, renavam, tara, capkg, capm3, tpcar, uf)
    SELECT c.id, x.cint, x.placa, x.renavam, x.tara, x.capkg, x.capm3, x.tpcar, x.uf
      FROM copia c, mdfe.mdfe_veic_reboque x WHERE x.idmdfe = :id ORDER BY x.id
), nfes AS (
    INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)
    SELECT c.id, x.chnfe, x.segcodbarra, x.codmun, x.nomemun FROM copia c, mdfe.mdfe_nfe x WHERE x.idmdfe = :id
     ORDER BY x.id
), ctes AS (
    INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, segcodbarra, codmun, nomemun)
    SELECT c.id, x.chcte, x.segcodbarra, x.codmun, x.nomemun FROM copia c, mdfe.mdfe_cte x WHERE x.idmdfe = :id
     ORDER BY x.id
), nfs AS (
    INSERT INTO mdfe.mdfe_nf (idmdfe, cnpj, uf, nnf, serie, demi, vnf, codmun, nomemun)
    SELECT c.id, x.cnpj, x.uf, x.nnf, x.serie, x.demi, x.vnf, x.codmun, x.nomemun
      FROM copia c, mdfe.mdfe_nf x WHERE x.idmdfe = :id ORDER BY x.id
), percurso AS (
    INSERT INTO mdfe.mdfe_percurso (idmdfe, nome)
    SELECT c.id, x.nome FROM copia c, mdfe.mdfe_percurso x WHERE x.idmdfe = :id ORDER BY x.id
), parcelas AS (
    INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, dvenc, vparcela)
    SELECT c.id, x.nparcela, x.dvenc, x.vparcela FROM copia c, mdfe.mdfe_parcela x WHERE x.idmdfe = :id
     ORDER BY x.id
), componentes AS (
    INSERT INTO mdfe.mdfe_componente (idmdfe, tpcomp, vcomp, xcomp)
    SELECT c.id, x.tpcomp, x.vcomp, x.xcomp FROM copia c, mdfe.mdfe_componente x WHERE x.idmdfe = :id
     ORDER BY x.id
), indice AS (
    INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                                  valor_total, status_fiscal, status_operacional, ambiente, origem, possui_xml,
                                  possui_pdf)
    SELECT c.idemp, 'MDFE', 58, c.id, c.ide_nmdf, c.ide_serie, c.ide_dhemi,
           NULLIF(concat_ws(' -> ', NULLIF(c.ide_ufini, ''), NULLIF(c.ide_uffim, '')), ''),
           COALESCE(c.tot_vcarga, 0), 'RASCUNHO', 'PENDENTE', COALESCE(NULLIF(c.ide_tpamb, 0), 2), 'ERP', FALSE,
           FALSE
      FROM copia c
    ON CONFLICT (tipo, id_documento, empresa) DO NOTHING
)
SELECT id, ide_nmdf AS numero FROM copia
)sql"};

// How many days the copy's issue moved from the original's (NULL when either has none), and what its plan is
// checked against.
constexpr TSql kSqlCopiaDatas{"mdfe.duplicar.datas", R"sql(
SELECT CAST(c.ide_dhemi AS date) - CAST(o.ide_dhemi AS date) AS dias,
       COALESCE(to_char(c.ide_dhemi, 'YYYY-MM-DD'), '') AS dhemi,
       CAST(COALESCE(c.infpag_vcontrato, 0) AS float8) AS total
  FROM mdfe.mdfe c, mdfe.mdfe o
 WHERE c.id = :copia AND o.id = :origem
)sql"};
// Sorted by instalment number so that the plan is checked in the sequence it falls due, with id
// settling repeated numbers. The dvenc column comes back as stored, because PlanoDaCopiaMDFe must
// see spellings that are not dates.
constexpr TSql kSqlCopiaParcelas{"mdfe.duplicar.parcelas", R"sql(
SELECT id, nparcela, dvenc, CAST(vparcela AS float8) AS vparcela
  FROM mdfe.mdfe_parcela WHERE idmdfe = :copia ORDER BY nparcela, id
)sql"};
// Touches a single instalment by its own id, which is the copy's row since the ids come from
// kSqlCopiaParcelas; the original's plan is left alone.
constexpr TSql kSqlCopiaMoverParcela{"mdfe.duplicar.mover_parcela", R"sql(
UPDATE mdfe.mdfe_parcela SET dvenc = :dvenc WHERE id = :id
)sql"};

// The copy's plan keeps its intervals: each due date moves by the days the issue moved (one that is not a readable
// date stays as it is); then the plan is checked as instalments entered one by one are.
void PlanoDaCopiaMDFe(TTransaction& tx, int origem, int copia) {
    // Reads the copy's rows, not the original's, so this must run in the same transaction and
    // after kSqlDuplicar has inserted them. A document without instalments has no plan to move or
    // check.
    const ordered_json parcelas = tx.Query(kSqlCopiaParcelas, {{"copia", copia}});
    if (parcelas.empty()) return;
    // The difference is taken between calendar dates, not times: an original issued at 23:50 and a
    // copy made at 00:10 the next night are one day apart. For an original of 2024-03-01 copied on
    // 2024-03-11, dias is 10 and a due date of 2024-03-31 moves to 2024-04-10.
    const std::optional<ordered_json> datas = tx.QueryOne(kSqlCopiaDatas, {{"copia", copia}, {"origem", origem}});
    if (!datas) return;
    const int dias = TCommandBase::ReadInt(*datas, "dias");  // 0 when either date is missing
    std::vector<TParcelaDoPlano> plano;
    for (const ordered_json& p : parcelas) {
        std::string dvenc = TCommandBase::ReadText(p, "dvenc");
        // Empty when the text is not a readable date or when the moved date would leave the range
        // a date can hold; the two cases are told apart below by trying a move of zero days.
        const std::optional<std::string> movida = VencimentoMovido(dvenc, dias);
        if (movida && dias != 0) {
            // Skipped when the issue day did not change, since the stored text would then be
            // rewritten for nothing. The local dvenc follows the stored one, so the check below
            // sees the plan as it will be kept.
            tx.Command(kSqlCopiaMoverParcela, {{"dvenc", *movida}, {"id", TCommandBase::ReadInt(p, "id")}});
            dvenc = *movida;
        }
        // A move by zero days serves as a test of readability. It runs on the possibly moved text,
        // so a date that could not be moved is still judged on its original spelling.
        const bool legivel = VencimentoMovido(dvenc, 0).has_value();
        // Three cases reach the check: a moved date goes in with its first ten characters and the
        // last flag false; an unreadable one goes in as empty text with the flag false; a readable
        // one that could not be moved keeps its old date with the flag true, so that the check can
        // tell it from a plan that is in order.
        plano.push_back(
            {std::to_string(TCommandBase::ReadInt(p, "nparcela")),
             legivel ? dvenc.substr(0, 10) : std::string(),
             TCommandBase::ReadDecimal(p, "vparcela"),
             legivel && !movida}  // a real date the move would take past the years a date holds
        );
    }
    // The copy and its moved due dates are already written at this point, so a refusal has to
    // leave through the transaction: returning normally would let a copy with an unacceptable plan
    // stand.
    if (const std::optional<std::string> recusa = RecusaPlanoDeParcelas(
            plano,
            TCommandBase::ReadText(*datas, "dhemi"),
            TCommandBase::ReadDecimal(*datas, "total"),
            "das parcelas",
            "do MDF-e"
        ))
        TCommandBase::Refuse(*recusa);
}

// A decided document (authorised, cancelled or closed) keeps what was transmitted.
constexpr TSql kSqlSalvar{"mdfe.salvar", R"sql(
UPDATE mdfe.mdfe
   SET ide_modal = :modal, ide_tpemit = :tpemit,
       ide_dhemi = COALESCE(CAST(NULLIF(CAST(:dhemi AS text), '') AS timestamp), ide_dhemi),
       ide_ufini = :ufini, ide_uffim = :uffim, rodo_rntrc = :rntrc, rodo_veictracao_placa = :placa,
       rodo_veictracao_renavam = :renavam, rodo_veictracao_tara = :tara, rodo_veictracao_capkg = :capkg,
       rodo_veictracao_uf = :uf, prodpred_xprod = :xprod, prodpred_tpcarga = :tpcarga, prodpred_ncm = :ncm,
       tot_vcarga = CAST(:vcarga AS numeric), tot_qcarga = CAST(:qcarga AS numeric), tot_cunid = :cunid,
       infcpl = :infcpl, rodo_ciot = COALESCE(CAST(:ciot AS text), rodo_ciot), crg_xmun = :nommuncarrega,
       crg_cmun = NULLIF(GREATEST(CAST(:codmuncarrega AS integer), 0), 0),
       rodo_veictracao_tprod = NULLIF(GREATEST(CAST(:tprod AS integer), 0), 0),
       rodo_veictracao_tpcar = NULLIF(GREATEST(CAST(:tpcar AS integer), 0), 0)
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'L') NOT IN ('A', 'F')
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql"};

// The first stored instalment (by due date) that falls due before the given issue day; due dates kept in another
// spelling are not placed.
constexpr TSql kSqlMDFeParcelaAntesDaEmissao{"mdfe.salvar.parcela_antes", R"sql(
SELECT p.nparcela, left(p.dvenc, 10) AS dvenc
  FROM mdfe.mdfe_parcela p
  JOIN mdfe.mdfe m ON m.id = p.idmdfe AND COALESCE(m.status, 'L') NOT IN ('A', 'F')
 WHERE p.idmdfe = :id AND p.dvenc ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}' AND left(p.dvenc, 10) < :dia
 ORDER BY left(p.dvenc, 10), p.id
 LIMIT 1
)sql"};

// The labels are compared word for word by TravarParaAlterar and ProcessExcluir and are also put
// into the messages the user reads, so a change of spelling here must be made in both. The
// cancelled arm stands before the plain 'A' arm, as in kSqlListar. A NULL status, or any other
// value, ends as "Rascunho".
constexpr TSql kSqlSituacaoLixeira{"mdfe.excluir.situacao", R"sql(
SELECT CASE WHEN status = 'X' THEN 'Lixeira'
            WHEN status = 'F' THEN 'Encerrado'
            WHEN status = 'A' AND (COALESCE(situacao, '') = 'CANCELADO' OR COALESCE(cstat, 0) = 101) THEN 'Cancelado'
            WHEN status = 'A' THEN 'Autorizado'
            ELSE 'Rascunho' END
  FROM mdfe.mdfe
 WHERE id = :id AND idemp = :idemp
)sql"};

// Binning is a change of status, so the child rows stay and a restore finds them complete. The
// status test lets only drafts through. A processing mark blocks the change while it is fresh and
// stops counting after 15 minutes: one set 5 minutes ago blocks, one set 20 minutes ago does not.
constexpr TSql kSqlExcluir{"mdfe.excluir", R"sql(
UPDATE mdfe.mdfe SET status = 'X'
 WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'L') = 'L'
   AND (em_processamento IS NULL OR em_processamento < LOCALTIMESTAMP - INTERVAL '15 minutes')
)sql"};

// Only a binned row matches, so the number of rows changed, 1 or 0, tells ProcessRestaurar whether
// anything came back.
constexpr TSql kSqlRestaurar{"mdfe.restaurar", R"sql(
UPDATE mdfe.mdfe SET status = 'L' WHERE id = :id AND idemp = :idemp AND status = 'X'
)sql"};

// The request's date when it is exactly yyyy-mm-dd long; NULL otherwise (the filter is then ignored).
TSqlValue DataFiltro(const ordered_json& params, std::string_view key) {
    // Trimmed before its length is measured, so blanks around a date do not make the filter
    // disappear.
    const std::string data = TrimCopy(TCommandBase::ReadText(params, key));
    // A default TSqlValue makes the "IS NULL OR" arm in kSqlListar true, which switches that limit
    // off. "2024-3-1" has eight characters and is ignored this way, while "2024-02-30" has ten,
    // passes on to ReadDate and is refused.
    if (data.size() != 10) return TSqlValue();
    return TCommandBase::ReadDate(params, key);  // a date of ten characters the calendar lacks is refused
}

// Local time without a zone suffix, because kSqlCriar casts the text to a plain timestamp; the
// zero padding gives the form 2024-03-05T07:08:09.
std::string AgoraIso() {
    const TLocalTime t = LocalTime(SystemNow());
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

constexpr TAmountRule kNaoNegativo = TAmountRule::arNotNegative;

// The header fields criar and salvar write (texts absent as empty text).
TSqlParams CamposDocumento(const ordered_json& params) {
    // The names must equal the placeholders in kSqlCriar and kSqlSalvar. What the two treat
    // differently is left to the callers, such as dhemi and tpcarga, whose absence means one thing
    // at creation and another on saving. A 0 in codmuncarrega, tprod or tpcar means "not given":
    // kSqlSalvar turns it, and anything below it, into NULL. An amount that breaks its rule is
    // refused here, before a transaction is opened.
    return {
        {"modal", MDFeInteger(params, "modal", 1)},
        {"tpemit", MDFeInteger(params, "tpemit", 1)},
        {"tara", MDFeInteger(params, "tara", 0)},
        {"capkg", MDFeInteger(params, "capkg", 0)},
        {"tprod", MDFeInteger(params, "tprod", 0)},
        {"tpcar", MDFeInteger(params, "tpcar", 0)},
        {"codmuncarrega", MDFeInteger(params, "codmuncarrega", 0)},
        {"cunid", MDFeInteger(params, "cunid", 1)},
        // tot_vcarga numeric(15,2), tot_qcarga numeric(15,4): the cargo's value and quantity are never negative
        {"vcarga", TCommandBase::CheckAmount("vcarga", MDFeNumber(params, "vcarga", 0), {15, 2}, kNaoNegativo)},
        {"qcarga", TCommandBase::CheckAmount("qcarga", MDFeNumber(params, "qcarga", 0), {15, 4}, kNaoNegativo)},
        {"ufini", TCommandBase::ReadText(params, "ufini")},
        {"uffim", TCommandBase::ReadText(params, "uffim")},
        {"rntrc", TCommandBase::ReadText(params, "rntrc")},
        {"placa", TCommandBase::ReadText(params, "placa")},
        {"renavam", TCommandBase::ReadText(params, "renavam")},
        {"uf", TCommandBase::ReadText(params, "uf")},
        {"nommuncarrega", TCommandBase::ReadText(params, "nommuncarrega")},
        {"xprod", TCommandBase::ReadText(params, "xprod")},
        {"ncm", TCommandBase::ReadText(params, "ncm")},
        {"infcpl", TCommandBase::ReadText(params, "infcpl", kTextoLivre)},
        {"ciot", TCommandBase::ReadText(params, "ciot")},
    };
}
}  // namespace

// Filters are normalised here and decided in SQL: situacao is trimmed and put in upper case, so "
// autorizado " matches AUTORIZADO, and a value the CASE does not know filters nothing. The bin is
// shown only for the text "true" in any letter case; anything else lists the documents outside it.
TServerResponse TCommandMDFe::ProcessListar(const ordered_json& params) {
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"idemp", CurrentCompanyID()},
         {"lixeira", ToLowerAscii(ReadText(params, "lixeira", "false")) == "true"},
         {"filtro", TrimCopy(ReadText(params, "filtro", kTextoBusca))},
         {"situacao", ToUpperAscii(TrimCopy(ReadText(params, "situacao")))},
         {"data_ini", DataFiltro(params, "data_ini")},
         {"data_fim", DataFiltro(params, "data_fim")},
         {"limite", ReadLimit(params, "limite", 100, INT32_MAX)},  // below 1: the default; no upper cap
         {"offset", ReadOffset(params)}}
    );
    // Taken before rows is moved into the answer, after which its size could no longer be relied
    // on. It counts the rows returned by this call, that is, after limite and offset.
    const size_t total = rows.size();
    return Ok({}, {{"rows", std::move(rows)}, {"total", total}});
}

// Joins the header and its child lists into one answer, each read by its own query. A child list
// without rows does not make the call fail; only a missing header does.
TServerResponse TCommandMDFe::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("Parâmetro \"id\" obrigatório");
    // The header decides whether the caller may see the document at all: an id of another company
    // gives the same answer as one that does not exist. This has to stay ahead of the child
    // queries, which do not test the company.
    std::optional<ordered_json> mdfe = QueryOne(kSqlBuscar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!mdfe) Refuse(fmt::format("MDF-e {} não encontrado", id));
    const TSqlParams doc{{"id", id}};
    // cte_detalhes is the one child query that also takes the company, because it joins the CT-e
    // table, where another company may hold a document with the same key.
    return Ok(
        {},
        {{"mdfe", std::move(*mdfe)},
         {"condutores", ExecuteQuery(kSqlBuscarCondutores, doc)},
         {"reboques", ExecuteQuery(kSqlBuscarReboques, doc)},
         {"nfe_list", ExecuteQuery(kSqlBuscarNFe, doc)},
         {"cte_list", ExecuteQuery(kSqlBuscarCTe, doc)},
         {"cte_detalhes", ExecuteQuery(kSqlCteDetalhes, {{"id", id}, {"idemp", CurrentCompanyID()}})},
         {"nf_list", ExecuteQuery(kSqlBuscarNF, doc)},
         {"percurso", ExecuteQuery(kSqlBuscarPercurso, doc)},
         {"parcelas", ExecuteQuery(kSqlBuscarParcelas, doc)},
         {"componentes", ExecuteQuery(kSqlBuscarComponentes, doc)}}
    );
}

// Three digits of the access key: another number makes a key the authority refuses, or none at all.
void TCommandMDFe::CheckSerie(int serie) {
    // Both ends are allowed, so 0 and 999 pass while -1 and 1000 are refused. Duplication runs the
    // same test on the stored series, which may predate the check or come from elsewhere.
    if (serie < 0 || serie > 999) Refuse("Série do MDF-e deve ser um número de 0 a 999");
}

// The lock is held until the transaction ends, so the number must be read and inserted in the same
// transaction as this call. Its key holds company and series: company 7 and series 1 lock
// 'mdfe.numero.7.1', and a creation in series 2 need not wait for it. Two keys with an equal hash
// merely wait for each other.
void TCommandMDFe::TravarNumeracao(TTransaction& tx, int serie) {
    tx.Query(kSqlTravarNumeracao, {{"idemp", CurrentCompanyID()}, {"serie", serie}});
}

// Everything that can be refused from the request alone is tested before the transaction, so the
// locks are held only for the CIOT comparison, the numbering and the two inserts.
TServerResponse TCommandMDFe::ProcessCriar(const ordered_json& params) {
    TSqlParams campos = CamposDocumento(params);
    const int serie = ReadInt(params, "serie", 1);
    CheckSerie(serie);
    // Without a dhemi in the request the document is issued now; ProcessSalvar treats the same
    // absence as "keep the stored date".
    const std::string dhemi = ReadDateTime(params, "dhemi").value_or(AgoraIso());
    // Read from the company's settings, not from the request; a value below 1 falls back to 2.
    const int ambiente = FCanal.CarregarEmpresa().AmbienteDB;
    campos.insert(
        campos.end(),
        {{"idemp", CurrentCompanyID()},
         {"serie", serie},
         {"dhemi", dhemi},
         {"tpamb", ambiente >= 1 ? ambiente : 2},
         {"tpcarga", ReadText(params, "tpcarga", "05")}}
    );
    // A typed CIOT is checked and stored under the lock an issued one takes.
    const std::string ciot = CIOTDigitado(params);
    // Numbered, an MDF-e is described under the company's own state: not one whose municipality lies elsewhere.
    if (std::string recusa = FiscalRecusaEmpresaEmitente(*this, CurrentCompanyID()); !recusa.empty()) Refuse(recusa);
    // No key is passed when the request has no CIOT, so ordinary creations do not queue behind
    // those that carry one.
    const std::optional<TAdvisoryKey> travaCIOT = ciot.empty() ? std::nullopt : std::optional<TAdvisoryKey>(kTravaCIOT);
    // Number and insert under the lock duplication takes, so concurrent creations never share a number; the index
    // row in the same transaction.
    const ordered_json row = InTransaction(travaCIOT, [&](TTransaction& tx) {
        // The 0 stands for a document that has no id yet, so no stored row is taken for the
        // document itself; ProcessSalvar passes the real id in this place.
        if (!ciot.empty()) ConferirCIOTDeOutro(tx, 0, ciot);
        // Taken last, right before the insert. Duplication also takes it after its other lock, and
        // this common order keeps two transactions from each holding the lock the other waits for.
        TravarNumeracao(tx, serie);
        // The dereference rests on the shape of the statement: an aggregate without GROUP BY gives
        // exactly one row even for an empty series, so the insert returns one row or raises an
        // error.
        ordered_json novo = *tx.QueryOne(kSqlCriar, campos);
        // Needs the id just generated, and must share the transaction so that no draft exists
        // without its index row.
        tx.Command(kSqlIndiceRascunho, {{"id", ReadInt(novo, "id", 0)}, {"idemp", CurrentCompanyID()}});
        return novo;
    });
    return Ok({}, {{"id", row["id"]}, {"numero", row["numero"]}});
}

// Builds a new draft from a document in any status, since only the original's content is copied.
// The order inside is fixed: lock the original, read its series, lock that series' numbering,
// copy, then move the due dates.
TServerResponse TCommandMDFe::ProcessDuplicar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse("Informe o MDF-e que será duplicado.");
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    const std::optional<ordered_json> copia = InTransaction([&](TTransaction& tx) -> std::optional<ordered_json> {
        // No value means the company has no such document, empty text means it is free, and any
        // other text says what holds it. Taking the lock first means the series and status read
        // next cannot change before the copy is made.
        const std::optional<std::string> marca = TravarMDFe(tx, id);
        const std::optional<ordered_json> origem = tx.QueryOne(kSqlSerieOrigem, chave);
        if (!marca || !origem) return std::nullopt;
        // A draft whose send is out or unconfirmed may be authorised as it is: a copy would send the same trip twice.
        if (!marca->empty() && ReadBool(*origem, "rascunho")) Refuse(*marca);
        // Here the series comes from the stored original, not from a request, so it is tested
        // again before a new number is spent on it.
        CheckSerie(ReadInt(*origem, "serie", 1));
        // The copy is numbered and described under the company's own state, whatever the original stored.
        if (std::string recusa = FiscalRecusaEmpresaEmitente(tx, CurrentCompanyID()); !recusa.empty()) Refuse(recusa);
        // Must name the same series kSqlDuplicar numbers in, with NULL read as 1 in both, or a
        // concurrent creation could take the same number.
        TravarNumeracao(tx, ReadInt(*origem, "serie", 1));
        // PostgreSQL runs each inserting part of the WITH to its end even though the final SELECT
        // reads only copia. All parts see the same snapshot, so the child selects on the
        // original's id find the original's rows and not those being added. The copy starts with
        // status 'L', the current time as issue, and empty protocol, key and CIOT: what belongs to
        // the original's transmission is not carried over.
        std::optional<ordered_json> feita = tx.QueryOne(kSqlDuplicar, chave);
        // Runs after the copy because it needs both issue dates and the copied instalments, and
        // inside the transaction because it may still refuse the whole copy.
        if (feita) PlanoDaCopiaMDFe(tx, id, ReadInt(*feita, "id"));
        return feita;
    });
    // Reached without a value when the row could not be locked or its series not read; nothing was
    // inserted in that case.
    if (!copia) Refuse("MDF-e não encontrado nesta empresa.");
    return Ok("MDF-e duplicado como rascunho.", {{"id", (*copia)["id"]}, {"numero", (*copia)["numero"]}});
}

// The shared first step of the writing commands. The result has three states the callers must keep
// apart: no value for a document the company does not have, empty text when it may be written, and
// otherwise the message to refuse with.
std::optional<std::string> TCommandMDFe::TravarMDFe(TTransaction& tx, int id) {
    std::optional<std::string> marca = FiscalTravarParaEscrita(tx, kGuardaMDFe, id, CurrentCompanyID());
    // The pending CIOT is looked up only for a row that exists and is otherwise free, so a mark
    // already found keeps its own message.
    if (marca && marca->empty() && CIOTPendente(tx, id)) return std::string(kCIOTPendente);
    return marca;
}

// TravarMDFe plus the test of the status, with the same three-state result. The caller must stay
// in this transaction while it writes, because the lock is what keeps the answer true.
std::optional<std::string> TCommandMDFe::TravarParaAlterar(TTransaction& tx, int id) {
    const std::optional<std::string> marca = TravarMDFe(tx, id);
    // Hands on both a missing document and a held one unchanged; only a free row goes on to the
    // test of its status.
    if (!marca || !marca->empty()) return marca;
    // Read after the lock, so an authorisation that finished while this call waited is already
    // visible.
    const std::string situacao =
        ValueText(tx.ScalarJson(kSqlSituacaoLixeira, {{"id", id}, {"idemp", CurrentCompanyID()}}));
    // Only these three labels refuse; any other one ends in empty text. For an authorised document
    // the message reads "MDF-e autorizado não pode ser alterado (situação atual: Autorizado)".
    if (situacao == "Autorizado" || situacao == "Encerrado" || situacao == "Cancelado")
        return fmt::format("MDF-e {} não pode ser alterado (situação atual: {})", ToLowerAscii(situacao), situacao);
    return std::string();
}

// Replaces the header fields as a whole: a text missing from the request is stored as empty. The
// issue date and the CIOT are the exceptions and keep their stored values when the request leaves
// them out.
TServerResponse TCommandMDFe::ProcessSalvar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id == 0) Refuse("\"id\" obrigatório");
    TSqlParams campos = CamposDocumento(params);
    // Empty text is turned into NULL by kSqlSalvar, whose COALESCE then keeps the stored issue
    // date; using the current time here would move the document's date with each save.
    const std::string dhemi = ReadDateTime(params, "dhemi").value_or(std::string());
    // Unlike creation, no "05" is filled in for tpcarga, so leaving it out clears the stored
    // value.
    campos.insert(
        campos.end(),
        {{"id", id}, {"idemp", CurrentCompanyID()}, {"dhemi", dhemi}, {"tpcarga", ReadText(params, "tpcarga")}}
    );
    // A CIOT the request leaves out (one the provider issued) stays.
    if (!params.contains("ciot"))
        for (TSqlParam& p : campos)
            if (p.Name == "ciot") p.Value = TSqlValue();
    // Checked before the transaction because its result decides whether the CIOT lock is asked for
    // at all.
    const std::string ciot = CIOTDigitado(params);
    const std::optional<TAdvisoryKey> travaCIOT = ciot.empty() ? std::nullopt : std::optional<TAdvisoryKey>(kTravaCIOT);
    // The stored status decides under the row's lock; a refusal writes nothing.
    const std::optional<std::string> recusa =
        InTransaction(travaCIOT, [&](TTransaction& tx) -> std::optional<std::string> {
            // The body answers with no value for "not found", a message for "refused" and empty
            // text for "saved". The checks come before the single UPDATE, so returning a message
            // from any of them leaves nothing to undo.
            const std::optional<std::string> marca = TravarMDFe(tx, id);
            if (!marca) return std::nullopt;
            if (!marca->empty()) return *marca;
            // Passes the document's own id, so saving it again with the CIOT it already holds is
            // not taken for use by another document.
            if (!ciot.empty()) ConferirCIOTDeOutro(tx, id, ciot);
            // An issue moved past a stored instalment would leave it due before the document, as none may be
            // entered.
            if (const std::string dia = dhemi.substr(0, std::min<size_t>(dhemi.size(), 10)); !dia.empty())
                if (const std::optional<ordered_json> p =
                        tx.QueryOne(kSqlMDFeParcelaAntesDaEmissao, {{"id", id}, {"dia", dia}}))
                    if (const std::optional<std::string> r = RecusaVencimentoParcela(
                            std::to_string(ReadInt(*p, "nparcela")), ReadText(*p, "dvenc"), "emissão do documento", dia
                        ))
                        return *r;
            // The row is known to exist, since it was locked above, so zero changed rows means
            // that the conditions in kSqlSalvar on status or processing mark did not hold. This is
            // where an authorised or closed document is turned away.
            if (tx.Command(kSqlSalvar, campos) == 0) return std::string("Somente MDF-e em rascunho pode ser alterado");
            return std::string();
        });
    // The two tests must stay in this order, because the second one dereferences the optional.
    // Refusing is left until the transaction is over.
    if (!recusa) Refuse(fmt::format("MDF-e {} não encontrado", id));
    if (!recusa->empty()) Refuse(*recusa);
    return Ok({}, {{"id", id}});
}

// Moves a draft to the bin. Each obstacle is answered with its own message through Fail, and the
// tests run in a fixed order that decides which message wins when several apply.
TServerResponse TCommandMDFe::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id <= 0) return Fail("Parâmetro id obrigatório");
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    // The bin and the index row together, under the row's lock: a restore meanwhile waits for both.
    const std::optional<std::string> recusa = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        // No value means the company has no such document. Otherwise Motivo holds the reason
        // found; a mark is reported at once, while a protocol waits until the status has been
        // tested.
        const std::optional<TFiscalRecusaLixeira> regra = FiscalRecusaLixeira(tx, kGuardaMDFe, id, CurrentCompanyID());
        if (!regra) return std::nullopt;
        if (regra->Motivo == flMarcada) return regra->Marca;
        if (CIOTPendente(tx, id)) return std::string(kCIOTPendente);
        // The status goes before the protocol: an authorised document normally has both, and the
        // user is better served by hearing its status than by being told of its protocol.
        const std::string situacao = ValueText(tx.ScalarJson(kSqlSituacaoLixeira, chave));
        if (situacao != "Rascunho")
            return fmt::format("Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: {})", situacao);
        // A draft holding the authority's protocol is valid at the authority whatever its status says.
        if (regra->Motivo == flComProtocolo)
            return std::string("MDF-e com protocolo da SEFAZ não pode ser movido para lixeira: consulte a situação");
        // Comes after all the refusals, so a return above leaves both the document and its index
        // row as they were.
        tx.Command(kSqlExcluir, chave);
        TFiscalDocumentoIndex::ExcluirEm(tx, TD_MDFE, id, CurrentCompanyID());
        return std::string();
    });
    if (!recusa) return Fail("MDF-e não encontrado");
    if (!recusa->empty()) return Fail(*recusa);
    return Ok("MDF-e movido para lixeira com sucesso");
}

// The reverse of ProcessExcluir. The transaction yields the number of documents restored, and a
// refusal text travels beside it in recusa, so that 0 can mean either "refused" or "nothing was in
// the bin".
TServerResponse TCommandMDFe::ProcessRestaurar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id <= 0) return Fail("Parâmetro id obrigatório");
    const TSqlParams chave{{"id", id}, {"idemp", CurrentCompanyID()}};
    // The draft and its index row come back together; a document that was not in the bin is left as it was (its
    // index row, if it lacked one, is written) and nothing restored is answered as such.
    std::string recusa;
    const int restaurados = InTransaction([&](TTransaction& tx) {
        // Only the presence of a value is tested here; the text TravarMDFe may return is not read.
        // That is why the pending CIOT is asked for again on the next line.
        if (!TravarMDFe(tx, id)) return 0;
        if (CIOTPendente(tx, id)) {
            recusa = kCIOTPendente;
            return 0;
        }
        // The status must change before the index row is written: kSqlIndiceRascunho selects only
        // drafts, so in the opposite order it would find a binned document and insert nothing.
        const int n = tx.Command(kSqlRestaurar, chave);
        tx.Command(kSqlIndiceRascunho, chave);
        return n;
    });
    // Tested before the count, since a refusal also leaves restaurados at 0 and would otherwise be
    // answered as "not in the bin".
    if (!recusa.empty()) return Fail(recusa);
    if (restaurados == 0) return Fail("MDF-e não encontrado na lixeira da empresa: nada foi restaurado");
    return Ok("MDF-e restaurado da lixeira com sucesso", {{"restaurados", restaurados}});
}

// The single entry to this family. The guard runs ahead of the lookup for whichever command
// arrives, because the locking helpers called by the methods work with the same kGuardaMDFe.
TServerResponse TCommandMDFe::Execute(std::string_view command, const ordered_json& params) {
    FiscalGarantirGuarda(*this, kGuardaMDFe);
    using T = TCommandMDFe;
    // The child lists catch nothing: their failures are answered as the router answers what escapes a family.
    static constexpr std::string_view kRoteamento = "Erro ao rotear comando: ";
    // Each command name is bound to a method and to the text that introduces its failures. The
    // number in the ProcessLista templates selects the child list, from 0 for condutor to 7 for
    // componente; the three rows of a list must carry the same number, or a command would read or
    // delete in another list's table.
    static constexpr TAction<T> kActions[] = {
        {"mdfe.ciot_dados_buscar", &T::ProcessCIOTDadosBuscar, ""},
        {"mdfe.ciot_dados_salvar", &T::ProcessCIOTDadosSalvar, ""},
        {"mdfe.efrete_config_buscar", &T::ProcessEfreteConfigBuscar, ""},
        {"mdfe.efrete_config_salvar", &T::ProcessEfreteConfigSalvar, ""},
        {"mdfe.gerar_ciot", &T::ProcessGerarCIOT, ""},
        {"mdfe.consultar_ciot", &T::ProcessConsultarCIOT, ""},
        {"mdfe.listar", &T::ProcessListar, "mdfe.listar: ", {}, {}, "[MDFe] listar | "},
        {"mdfe.buscar", &T::ProcessBuscar, "mdfe.buscar: ", {}, {}, "[MDFe] buscar | "},
        {"mdfe.criar", &T::ProcessCriar, "mdfe.criar: ", {}, {}, "[MDFe] criar | ", true},
        {"mdfe.duplicar", &T::ProcessDuplicar, "mdfe.duplicar: ", {}, {}, "[MDFe] duplicar | ", true},
        {"mdfe.salvar", &T::ProcessSalvar, "mdfe.salvar: ", {}, {}, "[MDFe] salvar | ", true},
        {"mdfe.excluir", &T::ProcessExcluir, "Erro ao excluir MDF-e: ", {}, {}, "[MDFe] excluir | ", true},
        {"mdfe.restaurar", &T::ProcessRestaurar, "Erro ao restaurar MDF-e: "},
        {"mdfe.enviar", &T::ProcessEnviar, "mdfe.enviar: ", {}, {}, "[MDFe] enviar | "},
        {"mdfe.cancelar", &T::ProcessCancelar, "mdfe.cancelar: ", {}, {}, "[MDFe] cancelar | "},
        {"mdfe.encerrar", &T::ProcessEncerrar, "mdfe.encerrar: ", {}, {}, "[MDFe] encerrar | "},
        {"mdfe.documentos", &T::ProcessDocumentos, ""},
        {"mdfe.enviar_email", &T::ProcessEnviarEmail, ""},
        {"mdfe.consultar", &T::ProcessConsultar, "mdfe.consultar: ", {}, {}, "[MDFe] consultar | "},
        {"mdfe.consultar_nao_encerrado", &T::ProcessConsultarNaoEncerrado, ""},
        {"mdfe.status_servico", &T::ProcessStatusServico, ""},
        {"mdfe.condutor.listar", &T::ProcessListaListar<0>, kRoteamento},
        {"mdfe.condutor.inserir", &T::ProcessListaInserir<0>, kRoteamento},
        {"mdfe.condutor.excluir", &T::ProcessListaExcluir<0>, kRoteamento},
        {"mdfe.reboque.listar", &T::ProcessListaListar<1>, kRoteamento},
        {"mdfe.reboque.inserir", &T::ProcessListaInserir<1>, kRoteamento},
        {"mdfe.reboque.excluir", &T::ProcessListaExcluir<1>, kRoteamento},
        {"mdfe.nfe.listar", &T::ProcessListaListar<2>, kRoteamento},
        {"mdfe.nfe.inserir", &T::ProcessListaInserir<2>, kRoteamento},
        {"mdfe.nfe.excluir", &T::ProcessListaExcluir<2>, kRoteamento},
        {"mdfe.cte.listar", &T::ProcessListaListar<3>, kRoteamento},
        {"mdfe.cte.inserir", &T::ProcessListaInserir<3>, kRoteamento},
        {"mdfe.cte.excluir", &T::ProcessListaExcluir<3>, kRoteamento},
        {"mdfe.nf.listar", &T::ProcessListaListar<4>, kRoteamento},
        {"mdfe.nf.inserir", &T::ProcessListaInserir<4>, kRoteamento},
        {"mdfe.nf.excluir", &T::ProcessListaExcluir<4>, kRoteamento},
        {"mdfe.percurso.listar", &T::ProcessListaListar<5>, kRoteamento},
        {"mdfe.percurso.inserir", &T::ProcessListaInserir<5>, kRoteamento},
        {"mdfe.percurso.excluir", &T::ProcessListaExcluir<5>, kRoteamento},
        {"mdfe.parcela.listar", &T::ProcessListaListar<6>, kRoteamento},
        {"mdfe.parcela.inserir", &T::ProcessListaInserir<6>, kRoteamento},
        {"mdfe.parcela.excluir", &T::ProcessListaExcluir<6>, kRoteamento},
        {"mdfe.componente.listar", &T::ProcessListaListar<7>, kRoteamento},
        {"mdfe.componente.inserir", &T::ProcessListaInserir<7>, kRoteamento},
        {"mdfe.componente.excluir", &T::ProcessListaExcluir<7>, kRoteamento},
    };
    // A command absent from the table is answered with this text and rsError, so a new command
    // needs only a row above to become reachable.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando MDFe não reconhecido: ", rsError});
}
