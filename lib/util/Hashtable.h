// Hashtable<K, V, H, E>: chained hash table from a key to a value.
// Input:  keys and values (copied into the table), a hash functor H and an
//         equality functor E.
// Action: bucket counts come from one fixed table of 27 primes; a new table
//         has 47 buckets; before an insert that would bring the count to
//         three quarters of the buckets the table rehashes to the next prime.
//         The bucket array is made by the first insert: a table that stays
//         empty (most of a queued step's tables) holds no heap memory.
//         Each node keeps the hash computed when it was made.  insert answers
//         1 when it added a node and 0 when an equal key was already there
//         (the value is then left as it was).
// Caveat: no lock of its own: the owner serialises access.  Values that are
//         pointers are never deleted.  Equality must agree with the hash for
//         two keys to meet: keyNameEquals keys that differ in case or domain
//         hash apart and stay distinct unless their buckets meet.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "lib/util/HostName.h"
#include "lib/util/String.h"

template <typename K, typename V>
struct HashNode {
  K _key;
  V _value;
  uint64_t _hash;
};

template <typename K>
struct hashfunction;

// h = h * 5 + byte over the text's bytes (unsigned), from 0.
template <>
struct hashfunction<string> {
  uint64_t operator()(const string& k) const {
    uint64_t h = 0;
    for (int i = 0; i < k.len; ++i) h = h * 5 + (unsigned char)k.rep[i];
    return h;
  }
};

template <typename K>
struct keyNameEquals;

// Host-name equality (machineNameCompare answers 0).
template <>
struct keyNameEquals<string> {
  bool operator()(const string& a, const string& b) const { return machineNameCompare(a, b) == 0; }
};

namespace hashtable_detail {
inline constexpr uint64_t kPrimes[27] = {17,       47,       113,       383,       743,       1583,      3191,
                                         6113,     12281,    24499,     49019,     98507,     190063,    394981,
                                         787333,   1574393,  3148697,   6291431,   12382907,  26165849,  50131667,
                                         101131577, 203007929, 406572913, 811482053, 1624299623, 3246913403ULL};
// The first prime of the table that is at least n (the last one past it).
inline uint64_t prime_at_least(uint64_t n) {
  for (uint64_t p : kPrimes)
    if (p >= n) return p;
  return kPrimes[26];
}
}  // namespace hashtable_detail

template <typename K, typename V, typename H = hashfunction<K>, typename E = std::equal_to<K>>
class Hashtable {
 public:
  using node_t = HashNode<K, V>;
  using bucket_t = std::list<node_t*>;

  std::vector<bucket_t*> _buckets;  // empty until the first insert
  uint64_t _planned = 0;             // the bucket count the first insert makes
  uint64_t _count = 0;
  float _load_factor = 0.75f;
  uint64_t _max_count = 0;
  H _hash_function;
  E _equals;
  bucket_t* _end = nullptr;

  class iterator {
   public:
    uint64_t _b = 0;                  // bucket index
    typename bucket_t::iterator _p;   // position within the bucket
    Hashtable* _h = nullptr;

    node_t& operator*() const { return **_p; }
    node_t* operator->() const { return *_p; }
    const K& key() const { return (*_p)->_key; }
    V& value() const { return (*_p)->_value; }
    bool operator==(const iterator& o) const { return _h == o._h && _b == o._b && _p == o._p; }
    bool operator!=(const iterator& o) const { return !(*this == o); }
    iterator& operator++() {
      ++_p;
      if (_p == _h->_buckets[_b]->end()) *this = _h->first_from(_b + 1);
      return *this;
    }
  };

  // The first prime above min_buckets (18 gives 47).
  explicit Hashtable(uint64_t min_buckets = 18) : _planned(hashtable_detail::prime_at_least(min_buckets + 1)) {
    _max_count = (uint64_t)((float)_planned * _load_factor);
    _end = no_bucket();
  }
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;
  virtual ~Hashtable() {
    clear();
    for (bucket_t* b : _buckets) delete b;
    _buckets.clear();
  }

  uint64_t size() const { return _count; }
  uint64_t bucket_count() const { return _buckets.empty() ? _planned : _buckets.size(); }
  uint64_t bucket_of(const K& key) const { return _hash_function(key) % bucket_count(); }

  int insert(const K& key, const V& value, int /*unused*/ = 0) {
    if (_count + 1 >= _max_count) rehash();
    if (_buckets.empty()) make_buckets(_planned);
    uint64_t h = _hash_function(key);
    uint64_t b = h % _buckets.size();
    if (!_buckets[b]) _buckets[b] = new bucket_t;
    for (node_t* n : *_buckets[b])
      if (_equals(n->_key, key)) return 0;
    _buckets[b]->push_back(new node_t{key, value, h});
    ++_count;
    return 1;
  }

  iterator find(const K& key) {
    if (_buckets.empty()) return end();
    uint64_t b = bucket_of(key);
    if (_buckets[b]) {
      for (auto p = _buckets[b]->begin(); p != _buckets[b]->end(); ++p)
        if (_equals((*p)->_key, key)) return make_iter(b, p);
    }
    return end();
  }

  // The value stored under key, or null.
  V* lookup(const K& key) {
    iterator it = find(key);
    return it == end() ? nullptr : &it.value();
  }

  // Removes the node of key; 1 when there was one.
  int remove(const K& key) {
    if (_buckets.empty()) return 0;
    uint64_t b = bucket_of(key);
    if (!_buckets[b]) return 0;
    for (auto p = _buckets[b]->begin(); p != _buckets[b]->end(); ++p) {
      if (_equals((*p)->_key, key)) {
        delete *p;
        _buckets[b]->erase(p);
        --_count;
        return 1;
      }
    }
    return 0;
  }

  // Destroys every node (keys and values; pointed-to objects stay).
  void clear() {
    for (bucket_t* b : _buckets) {
      if (!b) continue;
      for (node_t* n : *b) delete n;
      b->clear();
    }
    _count = 0;
  }

  iterator begin() { return first_from(0); }
  iterator end() { return make_iter(_buckets.empty() ? 0 : _buckets.size() - 1, _end->end()); }

  void rehash() {
    uint64_t n = hashtable_detail::prime_at_least(bucket_count() + 1);
    if (_buckets.empty()) {  // nothing to move: the first insert makes the larger array
      _planned = n;
      _max_count = (uint64_t)((float)_planned * _load_factor);
      return;
    }
    std::vector<bucket_t*> fresh(n, nullptr);
    for (bucket_t* b : _buckets) {
      if (!b) continue;
      for (node_t* node : *b) {
        uint64_t nb = node->_hash % n;
        if (!fresh[nb]) fresh[nb] = new bucket_t;
        fresh[nb]->push_back(node);
      }
      delete b;
    }
    _buckets.swap(fresh);
    finish_buckets();
  }

 private:
  // The first node in bucket b or later, else end().
  iterator first_from(uint64_t b) {
    for (; b < _buckets.size(); ++b)
      if (_buckets[b] && !_buckets[b]->empty()) return make_iter(b, _buckets[b]->begin());
    return end();
  }

  iterator make_iter(uint64_t b, typename bucket_t::iterator p) {
    iterator it;
    it._h = this;
    it._b = b;
    it._p = p;
    return it;
  }

  // The end() of a table without buckets: one empty list shared by all
  // tables of the type, never changed (so readers may share it).
  static bucket_t* no_bucket() {
    static bucket_t* const none = new bucket_t;
    return none;
  }

  void make_buckets(uint64_t n) {
    _buckets.assign(n, nullptr);
    finish_buckets();
  }

  void finish_buckets() {
    _max_count = (uint64_t)((float)_buckets.size() * _load_factor);
    if (!_buckets.back()) _buckets.back() = new bucket_t;
    _end = _buckets.back();
  }
};
