/*
 * Runs the agenda synchronisation routines against a test database and checks what they leave in
 * the agenda table and in the log. A test inserts orders through the fixture's helpers, calls a
 * routine on the fixture's command, then reads the event back by its origin key. That key, made of
 * a prefix, the company and the order number, ties order, event and log line together. Several
 * tests read the agenda table without a company filter, so they need it to hold no events but
 * their own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/uAgendaSync.hpp"
#include "core/ulogger.hpp"
#include "services/ServicesDb.hpp"

namespace {
class TAgendaSync : public TServicesDb {
protected:
    // The base set-up comes first because the inserts need its connection, and Emp is drawn before
    // the customers because each insert uses it. The log level is set before any routine runs,
    // since the tests search the log.
    void SetUp() override {
        TServicesDb::SetUp();
        Logger().SetFileMinLevel(llInfo);
        Emp = UniqueCompany();
        Maria = Int(fmt::format("INSERT INTO geral.clientes (codemp, nome) VALUES ({}, 'Maria') RETURNING cod", Emp));
        // An empty name, not NULL: the title must then fall back to the form without a customer.
        SemNome = Int(fmt::format("INSERT INTO geral.clientes (codemp, nome) VALUES ({}, '') RETURNING cod", Emp));
        // A real customer, but filed under the next company, so an order of Emp that names it must
        // not show its name.
        Outra =
            Int(fmt::format("INSERT INTO geral.clientes (codemp, nome) VALUES ({}, 'Outra') RETURNING cod", Emp + 1));
        Cmd = Command();
    }
    void TearDown() override {
        Cmd.reset();  // it holds a pooled connection until it goes
        TServicesDb::TearDown();
    }

    // Inserts a sales order of Emp and returns its generated number. An empty date and a zero
    // customer or employee are written as NULL. The texts go into the SQL between quotes as they
    // are, so they must hold no quote themselves.
    int Pedido(const std::string& sta, const std::string& entrega, int cli, int fun = 0) {
        return Int(fmt::format(
            "INSERT INTO vendas.vnd (codemp, stavnd, dtaentrg, codcli, codfun) VALUES ({}, '{}', {}, {}, {}) RETURNING "
            "cod",
            Emp,
            sta,
            entrega.empty() ? "NULL" : "'" + entrega + "'",
            cli ? std::to_string(cli) : "NULL",
            fun ? std::to_string(fun) : "NULL"
        ));
    }
    // The service order's twin of Pedido. The employee is fixed at 9, which is the 9 expected as
    // responsible in the events.
    int OS(const std::string& sta, const std::string& entrega, int cli) {
        return Int(fmt::format(
            "INSERT INTO servico.os (codemp, staos, dtaentrg, codcli, codfun) VALUES ({}, '{}', {}, {}, 9) RETURNING "
            "cod",
            Emp,
            sta,
            entrega.empty() ? "NULL" : "'" + entrega + "'",
            cli ? std::to_string(cli) : "NULL"
        ));
    }
    // The event of a key as
    // "titulo|tipo|status|inicio|fim|dia_inteiro|cliente_id|cliente|responsavel_id|origem|origem_id".
    std::string Evento(const std::string& chave) {
        // concat_ws drops NULL fields, which would shift the later ones, so the two ids that may
        // be NULL are turned into '-'. With no matching row the tests expect "(none)".
        return Scalar(fmt::format(
            "SELECT concat_ws('|', titulo, tipo, status, inicio, fim, dia_inteiro, coalesce(cliente_id::text, '-'), "
            "cliente, coalesce(responsavel_id::text, '-'), origem, origem_id) FROM geral.agenda_eventos "
            "WHERE codemp = {} AND origem_chave = '{}'",
            Emp,
            chave
        ));
    }
    // Company 12 and order 345 give "PEDIDO_VENDA:12:345".
    std::string Chave(std::string_view prefixo, int numero) const {
        return fmt::format("{}:{}:{}", prefixo, Emp, numero);
    }
    // True if the text was logged at least once, so it does not tell which of several calls wrote
    // it.
    bool Logged(const std::string& text) const { return CountInLog(text) > 0; }

    int Emp = 0, Maria = 0, SemNome = 0, Outra = 0;
    std::unique_ptr<TPlainCommand> Cmd;
};

TEST_F(TAgendaSync, LongCustomerNameKeepsTheEvent) {
    const std::string nome(150, 'N');  // the customer register allows 150 characters, the agenda 100
    const int cli =
        Int(fmt::format("INSERT INTO geral.clientes (codemp, nome) VALUES ({}, '{}') RETURNING cod", Emp, nome));
    const int pedido = Pedido("f", "2026-03-05", cli);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, pedido);
    // The COALESCE tells a lost event ('none') from a wrongly cut name: the 150 letters must come
    // back as the first 100.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT COALESCE((SELECT cliente FROM geral.agenda_eventos WHERE origem_chave = '{}'), 'none')",
            Chave("PEDIDO_VENDA", pedido)
        )),
        std::string(100, 'N')
    );
}

TEST_F(TAgendaSync, SalesOrderEventFollowsItsOrder) {
    const int fin = Pedido("f", "2026-03-05", Maria, 4);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, fin);
    // A lower-case 'f' counts as finished, and the delivery date becomes an all-day event from
    // 08:00 to 18:00.
    EXPECT_EQ(
        Evento(Chave("PEDIDO_VENDA", fin)),
        fmt::format(
            "Entrega #{} — Maria|entrega|concluido|2026-03-05 08:00:00|2026-03-05 18:00:00|t|{}|Maria|4|pedido|{}",
            fin,
            Maria,
            fin
        )
    );
    EXPECT_TRUE(Logged(fmt::format("AgendaSync: {} status=concluido", Chave("PEDIDO_VENDA", fin))));

    // A change merges into the same row, which keeps its creation time.
    Db->ExecScript("UPDATE geral.agenda_eventos SET dtacad = '2020-01-01'");
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET stavnd = 'a', dtaentrg = '2026-04-01' WHERE cod = {}", fin));
    SincronizarAgendaPedidoVenda(*Cmd, Emp, fin);
    // The repeated call must change nothing: still one row, with the new status and date and the
    // creation time planted above.
    SincronizarAgendaPedidoVenda(*Cmd, Emp, fin);
    EXPECT_EQ(Int("SELECT count(*) FROM geral.agenda_eventos"), 1);
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, inicio, dtacad) FROM geral.agenda_eventos"),
        "agendado|2026-04-01 08:00:00|2020-01-01 00:00:00"
    );

    struct TCase {
        std::string Name;
        std::string Sta;
        int Cli;
        std::string Expected;  // the event after clearing nothing: titulo and status
    };
    // Both title and status are chosen here. 'C' and 'L' give cancelado, 'A' and a blank status
    // give agendado. The customer's name enters the title only if it is not empty and belongs to
    // the order's own company.
    const TCase cases[] = {
        {"customer without a name", "A", SemNome, "Entrega do Pedido #{}|agendado"},
        {"customer of another company", "C", Outra, "Entrega do Pedido #{}|cancelado"},
        {"no customer, in the bin", "L", 0, "Entrega do Pedido #{}|cancelado"},
        {"blank status", "", Maria, "Entrega #{} — Maria|agendado"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int n = Pedido(c.Sta, "2026-05-02", c.Cli);
        SincronizarAgendaPedidoVenda(*Cmd, Emp, n);
        // The pattern comes from the table at run time, so fmt needs runtime() to accept it
        // without its compile-time check.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', titulo, status) FROM geral.agenda_eventos WHERE origem_chave = '{}'",
                Chave("PEDIDO_VENDA", n)
            )),
            fmt::format(fmt::runtime(c.Expected), n)
        );
    }
}

TEST_F(TAgendaSync, ClearedDeliveryDateMissingOrderAndNoOps) {
    const int aberto = Pedido("A", "2026-03-05", Maria);
    const int cancelado = Pedido("C", "2026-03-05", Maria);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, aberto);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, cancelado);
    // Both events are forced to agendado, so a later cancelado can only come from the second
    // synchronisation.
    Db->ExecScript("UPDATE geral.agenda_eventos SET status = 'agendado'");
    Db->ExecScript("UPDATE vendas.vnd SET dtaentrg = NULL");
    SincronizarAgendaPedidoVenda(*Cmd, Emp, aberto);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, cancelado);
    // Without a date, the open order loses its event, while the cancelled one keeps its row and
    // gets its status written again.
    EXPECT_EQ(Evento(Chave("PEDIDO_VENDA", aberto)), "(none)");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', origem_id, status) FROM geral.agenda_eventos"),
        fmt::format("{}|cancelado", cancelado)
    );
    EXPECT_TRUE(Logged("AgendaSync: evento removido (sem entrega) - " + Chave("PEDIDO_VENDA", aberto)));
    EXPECT_TRUE(
        Logged("AgendaSync: evento atualizado sem entrega - " + Chave("PEDIDO_VENDA", cancelado) + " status=cancelado")
    );

    // A deleted sales order only logs; its event stays.
    Db->ExecScript(fmt::format("DELETE FROM vendas.vnd WHERE cod = {}", cancelado));
    SincronizarAgendaPedidoVenda(*Cmd, Emp, cancelado);
    EXPECT_EQ(Int("SELECT count(*) FROM geral.agenda_eventos"), 1);
    EXPECT_TRUE(Logged("AgendaSync: pedido não encontrado - " + Chave("PEDIDO_VENDA", cancelado)));

    // Company 0 or number 0: nothing at all.
    SincronizarAgendaPedidoVenda(*Cmd, 0, aberto);
    SincronizarAgendaOS(*Cmd, Emp, 0);
    // The routine's log lines carry the key, so a key with a zero in it must be nowhere in the
    // log.
    EXPECT_FALSE(Logged(fmt::format("PEDIDO_VENDA:0:{}", aberto)));
    EXPECT_FALSE(Logged(fmt::format("OS:{}:0", Emp)));
}

TEST_F(TAgendaSync, ServiceOrderEventAndItsDeletion) {
    struct TCase {
        std::string Sta;
        std::string Status;
    };
    // The letters differ from those of sales orders: 'C' is concluido here but cancelado there,
    // and 'X' is the cancelled one.
    const TCase cases[] = {{"C", "concluido"}, {"F", "concluido"}, {"X", "cancelado"}, {"E", "agendado"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sta);
        const int os = OS(c.Sta, "2026-03-05", Maria);
        SincronizarAgendaOS(*Cmd, Emp, os);
        EXPECT_EQ(
            Evento(Chave("OS", os)),
            fmt::format(
                "OS #{} — Maria|OS|{}|2026-03-05 08:00:00|2026-03-05 18:00:00|t|{}|Maria|9|os|{}",
                os,
                c.Status,
                Maria,
                os
            )
        );
    }
    const int semNome = OS("A", "2026-03-06", 0);
    SincronizarAgendaOS(*Cmd, Emp, semNome);
    EXPECT_EQ(
        Scalar(fmt::format("SELECT titulo FROM geral.agenda_eventos WHERE origem_id = {} AND origem = 'os'", semNome)),
        fmt::format("OS #{}", semNome)
    );

    Db->ExecScript(fmt::format("DELETE FROM servico.os WHERE cod = {}", semNome));
    // Unlike a deleted sales order, a deleted service order takes its event with it.
    SincronizarAgendaOS(*Cmd, Emp, semNome);
    EXPECT_EQ(Evento(Chave("OS", semNome)), "(none)");
    EXPECT_TRUE(Logged("AgendaSync: evento OS removido (excluída) - " + Chave("OS", semNome)));
}

TEST_F(TAgendaSync, BatchSyncsOrdersWithADateOrAnEvent) {
    const int comData = Pedido("A", "2026-03-05", Maria);
    const int comEvento = Pedido("A", "2026-03-06", Maria);
    SincronizarAgendaPedidoVenda(*Cmd, Emp, comEvento);
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET dtaentrg = NULL WHERE cod = {}", comEvento));
    const int semNada = Pedido("A", "", Maria);
    const int antigo = Pedido("A", "2026-03-07", Maria);
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET dtalter = '2020-01-01' WHERE cod = {}", antigo));

    // Two orders qualify: comData has a date, and comEvento has lost its date but still has an
    // event, which is removed. semNada has neither, and antigo was last changed before the
    // cut-off, so only comData's event remains.
    SincronizarAgendaPedidosLote(*Cmd, Emp, "2025-01-01 00:00:00");
    EXPECT_TRUE(Logged(fmt::format("AgendaSync: sincronizando 2 pedidos (codemp={})", Emp)));
    EXPECT_TRUE(Logged(fmt::format("AgendaSync: lote concluído (codemp={})", Emp)));
    EXPECT_EQ(
        Scalar("SELECT string_agg(origem_id::text, ',' ORDER BY origem_id) FROM geral.agenda_eventos"),
        std::to_string(comData)
    );

    // An empty cut-off sets no limit, so antigo is now taken too.
    SincronizarAgendaPedidosLote(*Cmd, Emp, "");
    EXPECT_EQ(
        Scalar("SELECT string_agg(origem_id::text, ',' ORDER BY origem_id) FROM geral.agenda_eventos"),
        fmt::format("{},{}", comData, antigo)
    );
    (void)semNada;

    SincronizarAgendaPedidosLote(*Cmd, Emp + 7, "");
    EXPECT_TRUE(Logged(fmt::format("AgendaSync: nenhum pedido para sincronizar (codemp={})", Emp + 7)));
}

// Thousands of orders of every shape in one batch: each gets the event the single-order routine gives it, and the
// log has the batch's lines only, none per order.
TEST_F(TAgendaSync, BatchOfThousandsOfOrdersMakesEachOrdersEvent) {
    // By cod % 6: finished with a date; cancelled with a date; open with a date and no customer; open without a
    // date and with an event; in the bin without a date and with an event; open without a date or an event.
    Db->ExecScript(fmt::format(
        "INSERT INTO vendas.vnd (codemp) SELECT {0} FROM generate_series(1, 3000); "
        "UPDATE vendas.vnd SET stavnd = (ARRAY['F', 'C', 'A', 'A', 'L', 'A'])[cod % 6 + 1], "
        "       dtaentrg = CASE WHEN cod % 6 < 3 THEN DATE '2026-03-01' + cod % 20 END, "
        "       codcli = (ARRAY[{1}, {2}, NULL, {1}, {1}, {1}])[cod % 6 + 1], "
        "       codfun = CASE WHEN cod % 6 = 0 THEN 4 END "
        " WHERE codemp = {0}; "
        "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, origem, origem_id, origem_chave, "
        "       dtacad) "
        "SELECT {0}, 'velho', 'entrega', 'agendado', '2020-01-01', '2020-01-01', 'pedido', cod, "
        "       'PEDIDO_VENDA:{0}:' || cod, '2020-01-01' "
        "  FROM vendas.vnd WHERE codemp = {0} AND cod % 6 IN (0, 3, 4)",
        Emp,
        Maria,
        SemNome
    ));
    // An empty result means success. The 3000 orders fall into six shapes of 500 by cod % 6.
    // Remainders 0, 3 and 4 start with a planted event, so 0 tests a merge, 3 a removal and 4 an
    // update without a date.
    ASSERT_FALSE(SincronizarAgendaPedidosLote(*Cmd, Emp, "").has_value());

    // Remainder 5 has neither date nor event and is left out: 3000 - 500 = 2500.
    EXPECT_EQ(CountInLog(fmt::format("AgendaSync: sincronizando 2500 pedidos (codemp={})", Emp)), 1);
    // Written are remainders 0, 1 and 2 (3 x 500), removed is 3, and updated without a date is 4.
    EXPECT_EQ(
        CountInLog(fmt::format(
            "AgendaSync: 1500 evento(s) gravados, 500 removido(s), 500 atualizado(s) sem entrega (codemp={})", Emp
        )),
        1
    );
    EXPECT_EQ(CountInLog(fmt::format("AgendaSync: lote concluído (codemp={})", Emp)), 1);
    // In the summary below, remainder 0 shows all-day as false because a merge keeps the planted
    // row's value, while new events get true. Remainder 4 keeps its old title and times, and only
    // its status changes.
    EXPECT_EQ(CountInLog(fmt::format("PEDIDO_VENDA:{}:", Emp)), 0);  // no line per order
    // Each shape's events counted by what they hold: status, kind, title form, its day's hours, all-day, customer
    // id and name, responsible, synchronised, created before (kept on a merge).
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(k || '=' || n, ',' ORDER BY k) FROM ("
            "SELECT concat_ws('|', origem_id % 6, status, tipo, CASE titulo "
            "       WHEN 'Entrega #' || origem_id || ' — Maria' THEN 'nome' "
            "       WHEN 'Entrega do Pedido #' || origem_id THEN 'sem nome' ELSE titulo END, "
            "       inicio = DATE '2026-03-01' + origem_id % 20 + TIME '08:00' "
            "       AND fim = DATE '2026-03-01' + origem_id % 20 + TIME '18:00', dia_inteiro, "
            "       CASE cliente_id WHEN {1} THEN 'Maria' WHEN {2} THEN 'SemNome' ELSE '-' END, "
            "       coalesce(cliente, '-'), coalesce(responsavel_id::text, '-'), sincronizado_em IS NOT NULL, "
            "       dtacad < '2021-01-01') AS k, count(*) AS n "
            "  FROM geral.agenda_eventos WHERE codemp = {0} GROUP BY 1) t",
            Emp,
            Maria,
            SemNome
        )),
        "0|concluido|entrega|nome|t|f|Maria|Maria|4|t|t=500,"
        "1|cancelado|entrega|sem nome|t|t|SemNome||-|t|f=500,"
        "2|agendado|entrega|sem nome|t|t|-||-|t|f=500,"
        "4|cancelado|entrega|velho|f|f|-|-|-|f|t=500"
    );
}

TEST_F(TAgendaSync, FailuresAreLoggedAndNeverRaised) {
    const int n = Pedido("A", "2026-03-05", Maria);
    // With the table renamed, statements that use it fail, which forces the error path of all
    // three routines.
    Db->ExecScript("ALTER TABLE geral.agenda_eventos RENAME TO agenda_eventos_fora");
    EXPECT_NO_THROW(SincronizarAgendaPedidoVenda(*Cmd, Emp, n));
    EXPECT_NO_THROW(SincronizarAgendaOS(*Cmd, Emp, n));
    // The cut-off is no date either, so the batch has a second reason to fail.
    EXPECT_NO_THROW(SincronizarAgendaPedidosLote(*Cmd, Emp, "não é data"));
    EXPECT_TRUE(Logged("AgendaSync.Pedido: "));
    EXPECT_TRUE(Logged(fmt::format(" [{}]", Chave("PEDIDO_VENDA", n))));
    EXPECT_TRUE(Logged(fmt::format(" [{}]", Chave("OS", n))));
    EXPECT_TRUE(Logged("AgendaSync.Lote: "));
}
}  // namespace
