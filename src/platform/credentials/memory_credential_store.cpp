/*
 * Keeps credentials in a map in process memory, keyed by the pair of service and account, with
 * every method holding one mutex. The text set by fail_with makes read, write and remove fail; the
 * one set by fail_changes_with stops only write and remove. Each stays in force until it is set
 * again, and nullopt clears it.
 */
#include "platform/credentials/credential_store.h"

namespace credentials {

Result<std::optional<Secret>> MemoryCredentialStore::read(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    const auto found = m_entries.find(std::pair(std::string(service), std::string(account)));
    // A missing entry is a success holding an empty optional, distinct from a failure.
    if (found == m_entries.end()) return std::optional<Secret>();
    return std::optional<Secret>(found->second.duplicate());
}

Result<void> MemoryCredentialStore::write(
    std::string_view service, std::string_view account, const Secret& secret)
{
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    // Either failure returns before the map is touched.
    if (m_change_failure) return fail(*m_change_failure);
    m_entries.insert_or_assign(std::pair(std::string(service), std::string(account)), secret.duplicate());
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    if (m_change_failure) return fail(*m_change_failure);
    m_entries.erase(std::pair(std::string(service), std::string(account)));
    return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

void MemoryCredentialStore::fail_changes_with(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_change_failure = std::move(error);
}

size_t MemoryCredentialStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace credentials
