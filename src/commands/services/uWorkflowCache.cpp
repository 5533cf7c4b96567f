/*
 * Keeps workflow template structures in memory as JSON, keyed by tenant, company code and template
 * id, so that repeated reads within the lifetime of an entry need no reload. A reader tries Get
 * and, on a miss, loads the structure and hands it to Put, ideally with the generation it took
 * from Geracao before loading. InvalidateTenant drops a tenant's entries and advances that
 * generation, which makes Put discard a load begun earlier. The entries and the generation are
 * guarded by one lock. The last function tells which action names change a template's structure.
 */
#include "commands/services/uWorkflowCache.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/uplatform.hpp"

TWorkflowModelCache::TWorkflowModelCache(TMonotonicClock clock) : FClock(std::move(clock)) {}

// Takes no lock: the caller holds FLock, and the index holds only until FEntries next changes, so
// Get and Put purge before searching. Returns -1 when no entry matches all three keys.
std::ptrdiff_t TWorkflowModelCache::FindIndex(const std::string& tenant, int codemp, int modeloId) const {
    for (size_t i = 0; i < FEntries.size(); ++i) {
        const TCacheEntry& e = FEntries[i];
        if (e.ModeloId == modeloId && e.CodEmp == codemp && e.Tenant == tenant) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// The caller holds FLock. The comparison is strict, so an entry whose ExpiresAt equals `now` is
// still served.
void TWorkflowModelCache::PurgeExpired(TTimePoint now) {
    std::erase_if(FEntries, [now](const TCacheEntry& e) { return e.ExpiresAt < now; });
}

std::optional<ordered_json> TWorkflowModelCache::Get(const std::string& tenant, int codemp, int modeloId) {
    const TTimePoint now = FClock();
    const std::lock_guard lock(FLock);
    PurgeExpired(now);
    const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId);
    if (i < 0) return std::nullopt;
    return FEntries[static_cast<size_t>(i)].Payload;  // a copy
}

namespace {
// Whether `value` holds more than `limit` bytes of texts and names (a few bytes a value more), walked without
// recursion and stopping once past it.
bool LargerThan(const ordered_json& value, size_t limit) {
    size_t bytes = 0;
    std::vector<const ordered_json*> pending{&value};
    while (!pending.empty() && bytes <= limit) {
        const ordered_json* v = pending.back();
        pending.pop_back();
        // Flat charge for each value, so numbers, nulls and empty containers count too.
        // {"a":"bcd"} gives 8 + 1 for the object and its name, then 8 + 3 for the text: 20, which
        // passes a limit of 20 but not 19.
        bytes += 8;
        if (v->is_string()) {
            bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [name, member] : v->items()) {
                bytes += name.size();
                pending.push_back(&member);
            }
        } else if (v->is_array()) {
            for (const ordered_json& item : *v) pending.push_back(&item);
        }
    }
    return bytes > limit;
}
}  // namespace

void TWorkflowModelCache::Put(
    const std::string& tenant, int codemp, int modeloId, const ordered_json& payload, std::optional<uint64_t> geracao
) {
    const TTimePoint now = FClock();
    // A very large structure is read afresh each time, within its request's bounds, instead of being kept (and
    // copied out to every request) for the whole process.
    if (LargerThan(payload, CACHE_MAX_ENTRY_BYTES)) {
        // Drops the smaller copy kept earlier, which Get would otherwise serve until it expired.
        // Invalidate takes FLock itself, so this runs before the lock below.
        Invalidate(tenant, codemp, modeloId);
        return;
    }
    TCacheEntry entry{tenant, codemp, modeloId, payload, now + std::chrono::minutes(CACHE_TTL_MINUTOS)};  // copied here
    const std::lock_guard lock(FLock);
    // Compared under the lock, so no InvalidateTenant can slip in between the check and the
    // insertion. Without `geracao` the entry is stored unconditionally.
    if (geracao && *geracao != FGeracao) return;
    PurgeExpired(now);
    // Removing the old copy first means a replacement in a full cache evicts no other entry. New
    // entries go to the back, so the front is the oldest written; reads do not change the order.
    if (const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId); i >= 0) FEntries.erase(FEntries.begin() + i);
    while (FEntries.size() >= CACHE_MAX_ENTRIES) FEntries.erase(FEntries.begin());
    FEntries.push_back(std::move(entry));
}

void TWorkflowModelCache::Invalidate(const std::string& tenant, int codemp, int modeloId) {
    const std::lock_guard lock(FLock);
    if (const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId); i >= 0) FEntries.erase(FEntries.begin() + i);
}

void TWorkflowModelCache::InvalidateTenant(const std::string& tenant) {
    const std::lock_guard lock(FLock);
    // Advances even when the tenant has no entries, since a load still under way has nothing here
    // to erase. The counter is shared by all tenants, so another tenant's pending Put may be
    // dropped too, at the cost of a reload.
    ++FGeracao;
    std::erase_if(FEntries, [&tenant](const TCacheEntry& e) { return e.Tenant == tenant; });
}

uint64_t TWorkflowModelCache::Geracao() const {
    const std::lock_guard lock(FLock);
    return FGeracao;
}

void TWorkflowModelCache::InvalidateAll() {
    const std::lock_guard lock(FLock);
    FEntries.clear();
}

// Purges nothing, so expired entries count until the next Get or storing Put.
size_t TWorkflowModelCache::Count() const {
    const std::lock_guard lock(FLock);
    return FEntries.size();
}

TWorkflowModelCache& WorkflowCache() {
    static TWorkflowModelCache cache;  // C++ guarantees one initialisation under concurrent first calls
    return cache;
}

namespace {
// Every write of a template or of what hangs under it. Runtime actions (answers, moves, approvals) change no
// structure.
constexpr std::string_view kAcoesDeEstrutura[] = {
    "os_modelo.salvar",
    "os_modelo.excluir",
    "os_modelo.importar",
    "os_modelo.duplicar",
    "os_modelo_etapa.salvar",
    "os_modelo_etapa.excluir",
    "os_modelo_etapa.reordenar",
    "os_modelo_etapa.permissao.salvar",
    "os_modelo_etapa.permissao.excluir",
    "os_checklist.salvar",
    "os_checklist.excluir",
    "os_checklist.reordenar",
    "os_checklist_opcao.salvar",
    "os_checklist_opcao.excluir",
    "os_checklist_regra.salvar",
    "os_checklist_regra.excluir",
    "os_componente.aplicar",
    "os_workflow.transicao.salvar",
    "os_workflow.transicao.excluir",
    "os_render.publicar",
};
}  // namespace

// Matches the whole name after lowering its case: "OS_Modelo.Salvar" is found, "os_modelo" alone
// is not. Names in the list must therefore be lowercase.
bool AlteraEstruturaDeModelo(std::string_view action) {
    const std::string acao = ToLowerAscii(action);
    return std::ranges::find(kAcoesDeEstrutura, acao) != std::end(kAcoesDeEstrutura);
}
