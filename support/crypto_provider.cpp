/*
 * Keeps provider contexts and hash objects in one process-wide registry, hands out numbers as
 * handles to them, and computes the digests through Nettle's generic nettle_hash descriptions. A
 * caller acquires a context, creates a hash under it, feeds data and reads the value; the first
 * successful read of the value closes the hash to further data. Failure is reported as a plain
 * false. Steps that tests can refuse check a per-thread counter first, so a refused call touches
 * no object.
 */
#include "support/crypto_provider.h"

#include <nettle/md2.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace crypto {
namespace {

struct Context { };

struct Hash {
    std::uint32_t algorithmId = 0;
    const nettle_hash* algorithm = nullptr;
    // Nettle contexts are plain structs; max_align_t storage suits them all.
    std::vector<std::max_align_t> state;
    // Set by the first successful read of the value, which also fills `value`; from then on
    // hashData refuses and later reads are served from `value`.
    bool finished = false;
    std::array<std::uint8_t, kLargestDigestSize> value {};
};

const nettle_hash* algorithmFor(std::uint32_t id)
{
    switch (id) {
    case kCalgMd2:
        return &nettle_md2;
    case kCalgMd4:
        return &nettle_md4;
    case kCalgMd5:
        return &nettle_md5;
    case kCalgSha1:
        return &nettle_sha1;
    default:
        return nullptr;
    }
}

// Handles name live objects only; a stale or made-up value is refused rather
// than followed.
class Registry {
public:
    ProviderHandle addContext()
    {
        std::lock_guard lock(m_mutex);
        const auto handle = nextHandle();
        m_contexts.emplace(handle, Context {});
        return handle;
    }

    bool hasContext(ProviderHandle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_contexts.count(handle) != 0;
    }

    bool removeContext(ProviderHandle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_contexts.erase(handle) != 0;
    }

    HashHandle addHash(std::shared_ptr<Hash> hash)
    {
        std::lock_guard lock(m_mutex);
        const auto handle = nextHandle();
        m_hashes.emplace(handle, std::move(hash));
        return handle;
    }

    // Shared so that a hash being fed stays alive even if another thread
    // destroys its handle meanwhile.
    std::shared_ptr<Hash> hash(HashHandle handle)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_hashes.find(handle);
        return found == m_hashes.end() ? nullptr : found->second;
    }

    bool removeHash(HashHandle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_hashes.erase(handle) != 0;
    }

    std::size_t liveCount()
    {
        std::lock_guard lock(m_mutex);
        return m_contexts.size() + m_hashes.size();
    }

private:
    // Callers must hold m_mutex. Contexts and hashes share this counter (4, 8, 12 and so on), so a
    // context's handle does not also name a hash, and a handle variable still at 0 names nothing.
    std::uintptr_t nextHandle() { return m_next += 4; }

    std::mutex m_mutex;
    std::uintptr_t m_next = 0;
    std::map<ProviderHandle, Context> m_contexts;
    std::map<HashHandle, std::shared_ptr<Hash>> m_hashes;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Refusals still due on this thread, indexed by seam::Step in its declared order; the size has to
// grow with that enum.
thread_local std::array<int, 4> t_refusals {};

bool refused(seam::Step step)
{
    int& left = t_refusals[static_cast<size_t>(step)];
    if (left <= 0)
        return false;
    --left;
    return true;
}

// `length` receives 4 even when the buffer is too short, so the incoming size is saved before it
// is overwritten. The bytes are copied in the machine's own order.
bool putUint32(std::uint32_t value, std::uint8_t* buffer, std::uint32_t& length)
{
    const std::uint32_t room = length;
    length = sizeof value;
    if (buffer == nullptr)
        return true;
    if (room < sizeof value)
        return false;
    std::memcpy(buffer, &value, sizeof value);
    return true;
}

} // namespace

bool acquireContext(ProviderHandle& provider, std::string_view container, std::string_view providerName,
    std::uint32_t providerType, std::uint32_t flags)
{
    if (refused(seam::Step::acquireContext))
        return false;
    if (!container.empty() || !providerName.empty() || providerType != kProvRsaFull)
        return false;
    if (flags != 0 && flags != kCryptVerifyContext)
        return false;
    provider = registry().addContext();
    return true;
}

// The context is checked here only: feeding and reading look up the hash alone, so a hash stays
// usable after its context is released and must be destroyed separately. `hash` is left untouched
// on refusal.
bool createHash(
    ProviderHandle provider, std::uint32_t algorithm, std::uintptr_t key, std::uint32_t flags, HashHandle& hash)
{
    if (refused(seam::Step::createHash))
        return false;
    const nettle_hash* meta = algorithmFor(algorithm);
    if (meta == nullptr || key != 0 || flags != 0 || !registry().hasContext(provider))
        return false;
    auto object = std::make_shared<Hash>();
    object->algorithmId = algorithm;
    object->algorithm = meta;
    // Rounds up to whole max_align_t units: if a unit is 32 bytes, a 100-byte context takes (100 +
    // 31) / 32 = 4 units, 128 bytes.
    object->state.resize((meta->context_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    meta->init(object->state.data());
    hash = registry().addHash(std::move(object));
    return true;
}

bool hashData(HashHandle hash, const std::uint8_t* data, std::size_t length, std::uint32_t flags)
{
    if (refused(seam::Step::hashData))
        return false;
    auto object = registry().hash(hash);
    if (!object || object->finished || flags != 0 || (data == nullptr && length != 0))
        return false;
    if (length != 0)
        object->algorithm->update(object->state.data(), length, data);
    return true;
}

bool getHashParam(
    HashHandle hash, std::uint32_t parameter, std::uint8_t* buffer, std::uint32_t& length, std::uint32_t flags)
{
    if (refused(seam::Step::getHashParam))
        return false;
    auto object = registry().hash(hash);
    if (!object || flags != 0)
        return false;
    const std::uint32_t size = object->algorithm->digest_size;
    switch (parameter) {
    case kHpAlgId:
        return putUint32(object->algorithmId, buffer, length);
    case kHpHashSize:
        return putUint32(size, buffer, length);
    case kHpHashVal:
        break;
    default:
        return false;
    }
    const std::uint32_t room = length;
    length = size;
    if (buffer == nullptr)
        return true;
    // Refused before the digest is taken, so the hash still accepts data and the read can be
    // repeated with a larger buffer.
    if (room < size)
        return false;
    // Nettle's digest call resets the state, so a second one would give the value of no data; the
    // kept bytes make repeated reads agree.
    if (!object->finished) {
        object->algorithm->digest(object->state.data(), size, object->value.data());
        object->finished = true;
    }
    std::copy_n(object->value.begin(), size, buffer);
    return true;
}

bool destroyHash(HashHandle hash)
{
    return registry().removeHash(hash);
}

bool releaseContext(ProviderHandle provider, std::uint32_t flags)
{
    if (flags != 0)
        return false;
    return registry().removeContext(provider);
}

namespace seam {

// Replaces whatever was still due for this step instead of adding to it; 0 cancels it.
void refuseNext(Step step, int times)
{
    t_refusals[static_cast<size_t>(step)] = times;
}

void clearRefusals()
{
    t_refusals.fill(0);
}

std::size_t liveObjectCount()
{
    return registry().liveCount();
}

} // namespace seam

} // namespace crypto
