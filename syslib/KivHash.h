// The chained hash map behind every keyed table of the program.
//
// CKivHash<KEY, ARG_KEY, VALUE> keeps an array of bucket chains that is
// allocated only on the first insert (16 buckets unless the owner calls
// InitHashTable before). Its hash functions, bucket arithmetic and iteration
// order are fixed:
//   - 32-bit integer key x (signed): the Park-Miller step 16,807 * x modulo
//     2^31 - 1 by Schrage's method (1 -> 16,807; -1 -> 2,147,466,840);
//   - 64-bit key or pointer: hash of the high 32 bits XOR hash of the low 32;
//   - text key: h = h * 33 + c over its bytes, each taken as a signed char;
//   - bucket index = hash modulo bucket count; new nodes go to the head of
//     their chain; iteration runs bucket by bucket in ascending order and,
//     within a bucket, the most recently inserted node first.
// Keys compare with ==, so text keys are case-sensitive and an empty text key
// is never found. The table owns its nodes (and key texts), never the values,
// unless the owner calls DeleteAll.
//
// Inserting a key that is already present changes nothing; Insert then
// answers false, or true for an owner that asked for it with
// SetDuplicateInsertResult(true).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "syslib/KivString.h"

namespace KivSystemLib {

// Park-Miller step by Schrage's method, in wrapping 32-bit arithmetic.
inline uint32_t HashKeyInt32(int32_t x) {
    const int32_t q = x / 127773;
    const int32_t r = x - 127773 * q;
    // |r| < 127,773 and |q| <= 16,807: both products fit, the difference too.
    int32_t h = 16807 * r - 2836 * q;
    uint32_t u = static_cast<uint32_t>(h);
    if (h < 0) u += 2147483647u;
    return u;
}

inline uint32_t HashKeyInt64(uint64_t x) {
    return HashKeyInt32(static_cast<int32_t>(static_cast<uint32_t>(x >> 32))) ^
           HashKeyInt32(static_cast<int32_t>(static_cast<uint32_t>(x)));
}

inline uint32_t HashKeyText(const char* text) {
    uint32_t h = 0;
    if (text) {
        for (const char* p = text; *p; ++p)
            h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

inline uint32_t HashKey(const CKivString& key) { return HashKeyText(key.GetText()); }

template <typename K>
inline uint32_t HashKey(const K& key) {
    if constexpr (std::is_pointer_v<K>) {
        return HashKeyInt64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)));
    } else {
        static_assert(std::is_integral_v<K> || std::is_enum_v<K>, "no hash for this key type");
        if constexpr (sizeof(K) <= 4)
            return HashKeyInt32(static_cast<int32_t>(key));
        else
            return HashKeyInt64(static_cast<uint64_t>(key));
    }
}

template <typename KEY, typename ARG_KEY, typename VALUE>
class CKivHash {
public:
    struct Node {
        Node* next;
        KEY key;
        VALUE value;
    };
    // Iteration position: BeforeStart() to begin, null when done.
    using Position = Node*;
    static Position BeforeStart() { return reinterpret_cast<Node*>(~uintptr_t{0}); }

    CKivHash() = default;
    CKivHash(const CKivHash&) = delete;
    CKivHash& operator=(const CKivHash&) = delete;
    virtual ~CKivHash() { RemoveAll(); }

    // Sets the bucket count (0 counts as 1) and drops the bucket array (the
    // table is emptied first, so no node is lost); allocates the new array
    // at once when allocateNow.
    void InitHashTable(uint32_t count, bool allocateNow = true) {
        RemoveAll();
        bucketCount_ = count ? count : 1;
        if (allocateNow) AllocateBuckets();
    }

    // What Insert answers when the key is already present (default false).
    void SetDuplicateInsertResult(bool result) { duplicateResult_ = result; }

    // Adds (key, value) when the key is absent and answers true; when it is
    // present the existing node stays, value is not stored, and the answer
    // is the owner's duplicate result. False when memory runs out.
    bool Insert(ARG_KEY key, const VALUE& value) {
        uint32_t bucket = 0;
        if (FindNode(key, bucket)) return duplicateResult_;
        if (!buckets_ && !AllocateBuckets()) return false;
        buckets_[bucket] = new Node{buckets_[bucket], KEY(key), value};
        ++count_;
        return true;
    }

    // The node of key, or null.
    Node* Find(ARG_KEY key) const {
        uint32_t bucket = 0;
        return FindNode(key, bucket);
    }

    // Copies the value of key into value; false when absent.
    bool Lookup(ARG_KEY key, VALUE& value) const {
        Node* n = Find(key);
        if (!n) return false;
        value = n->value;
        return true;
    }

    // Unlinks and frees the node of key and answers its value; none when absent.
    std::optional<VALUE> RemoveKey(ARG_KEY key) {
        if (!buckets_) return std::nullopt;
        Node** link = &buckets_[BucketOf(key)];
        for (; *link; link = &(*link)->next) {
            if ((*link)->key == key) {
                Node* n = *link;
                *link = n->next;
                std::optional<VALUE> value(std::move(n->value));
                delete n;
                --count_;
                return value;
            }
        }
        return std::nullopt;
    }

    // Frees every node and the bucket array; the bucket count stays and the
    // next insert allocates a new array.
    void RemoveAll() {
        if (buckets_) {
            for (uint32_t i = 0; i < bucketCount_; ++i) {
                Node* n = buckets_[i];
                while (n) {
                    Node* next = n->next;
                    delete n;
                    n = next;
                }
            }
            std::free(buckets_);
            buckets_ = nullptr;
        }
        count_ = 0;
    }

    // Deletes every value (they must be pointers to objects the table owns),
    // then RemoveAll.
    void DeleteAll() {
        static_assert(std::is_pointer_v<VALUE>, "DeleteAll needs pointer values");
        if (buckets_) {
            for (uint32_t i = 0; i < bucketCount_; ++i)
                for (Node* n = buckets_[i]; n; n = n->next) {
                    delete n->value;
                    n->value = nullptr;
                }
        }
        RemoveAll();
    }

    // Iteration: start with pos = BeforeStart(); each call gives the value
    // (and key) at pos and moves pos on, to null after the last node. Answers
    // false, with pos null and nothing written, when there is nothing (left)
    // to give. The table must not change meanwhile, except by removing the
    // node just returned.
    bool GetNextAssoc(Position& pos, VALUE& value) const {
        Node* n = Current(pos);
        if (!n) return false;
        value = n->value;
        pos = Successor(n);
        return true;
    }
    bool GetNextAssoc(Position& pos, KEY& key, VALUE& value) const {
        Node* n = Current(pos);
        if (!n) return false;
        key = n->key;
        value = n->value;
        pos = Successor(n);
        return true;
    }

    uint32_t GetCount() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    uint32_t GetBucketCount() const { return bucketCount_; }
    bool HasBucketArray() const { return buckets_ != nullptr; }

protected:
    uint32_t BucketOf(ARG_KEY key) const { return HashKey(key) % bucketCount_; }

    // The node of key or null; bucket receives the key's bucket index.
    Node* FindNode(ARG_KEY key, uint32_t& bucket) const {
        bucket = BucketOf(key);
        if (!buckets_) return nullptr;
        for (Node* n = buckets_[bucket]; n; n = n->next)
            if (n->key == key) return n;
        return nullptr;
    }

private:
    bool AllocateBuckets() {
        buckets_ = static_cast<Node**>(std::calloc(bucketCount_, sizeof(Node*)));
        count_ = 0;
        return buckets_ != nullptr;
    }

    Node* FirstFrom(uint32_t bucket) const {
        for (uint32_t i = bucket; i < bucketCount_; ++i)
            if (buckets_[i]) return buckets_[i];
        return nullptr;
    }

    Node* Current(Position& pos) const {
        if (pos == BeforeStart()) pos = buckets_ ? FirstFrom(0) : nullptr;
        return pos;
    }

    Node* Successor(Node* n) const {
        if (n->next) return n->next;
        const uint32_t bucket = BucketOf(n->key);
        return bucket + 1 < bucketCount_ ? FirstFrom(bucket + 1) : nullptr;
    }

    Node** buckets_ = nullptr;
    uint32_t bucketCount_ = 16;
    uint32_t count_ = 0;
    bool duplicateResult_ = false;
};

} // namespace KivSystemLib
