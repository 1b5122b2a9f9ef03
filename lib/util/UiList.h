// UiList<T> / UiLink<T>: doubly linked list of pointers with an internal
// cursor and caller-held cursors.
// Input:  pointers to objects the caller owns.
// Action: links them; a cursor is null (before the first link) or a link of
//         the list.  delete_next removes the link AT the cursor and moves the
//         cursor back, so a walk that calls next() afterwards reaches the
//         link that followed the removed one.
// Caveat: the list never owns, copies or deletes the objects it links, and
//         never checks for duplicates.  No lock: the owner serialises access.
#pragma once

template <typename T>
class UiLink {
 public:
  UiLink* next = nullptr;
  UiLink* previous = nullptr;
  T* elem = nullptr;
};

template <typename T>
class UiList {
 public:
  using cursor_t = UiLink<T>*;

  UiLink<T>* listFirst = nullptr;
  UiLink<T>* listLast = nullptr;
  int count = 0;
  UiLink<T>* _cur = nullptr;

  UiList() = default;
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;

  virtual UiLink<T>*& get_cur() { return _cur; }
  virtual ~UiList() { destroy(); }

  int number() const { return count; }
  T* first() const { return listFirst ? listFirst->elem : nullptr; }
  T* last() const { return listLast ? listLast->elem : nullptr; }

  void insert_last(T* e, UiLink<T>*& cursor) {
    auto* l = new UiLink<T>;
    l->elem = e;
    l->previous = listLast;
    if (listLast)
      listLast->next = l;
    else
      listFirst = l;
    listLast = l;
    ++count;
    cursor = l;
  }
  void insert_last(T* e) { insert_last(e, _cur); }

  void insert_first(T* e, UiLink<T>*& cursor) {
    auto* l = new UiLink<T>;
    l->elem = e;
    l->next = listFirst;
    if (listFirst)
      listFirst->previous = l;
    else
      listLast = l;
    listFirst = l;
    ++count;
    cursor = l;
  }
  void insert_first(T* e) { insert_first(e, _cur); }

  // Unlinks the first link and answers its object; null on an empty list.
  // The internal cursor is left alone unless it pointed at the freed link
  // (it then becomes null, so it never dangles).
  T* delete_first() {
    UiLink<T>* l = listFirst;
    if (!l) return nullptr;
    listFirst = l->next;
    if (listFirst)
      listFirst->previous = nullptr;
    else
      listLast = nullptr;
    if (_cur == l) _cur = nullptr;
    T* e = l->elem;
    delete l;
    --count;
    return e;
  }

  T* delete_last() {
    UiLink<T>* l = listLast;
    if (!l) return nullptr;
    UiLink<T>* c = l;
    T* e = l->elem;
    delete_next(c);
    if (_cur == l) _cur = listLast;
    return e;
  }

  // Removes the link at the cursor and moves the cursor back (see above).
  void delete_next(UiLink<T>*& cursor) {
    UiLink<T>* l = cursor;
    if (!l) return;
    if (l == listFirst) {
      listFirst = l->next;
      if (listFirst)
        listFirst->previous = nullptr;
      else
        listLast = nullptr;
      cursor = nullptr;
    } else if (l == listLast) {
      listLast = l->previous;
      listLast->next = nullptr;
      cursor = listLast;
    } else {
      l->previous->next = l->next;
      l->next->previous = l->previous;
      cursor = l->previous;
    }
    if (&cursor != &_cur && _cur == l) _cur = cursor;
    delete l;
    --count;
  }

  // The internal-cursor form: removes the link at the internal cursor and
  // moves it back to the previous link (null when the first was removed);
  // nothing when the cursor is unset.
  void delete_next() { delete_next(_cur); }

  // Walks from the first link with cursor; removes the first link holding e.
  T* delete_elem(T* e, UiLink<T>*& cursor) {
    cursor = nullptr;
    for (UiLink<T>* l = listFirst; l; l = l->next) {
      cursor = l;
      if (l->elem == nullptr) return nullptr;
      if (l->elem == e) {
        delete_next(cursor);
        return e;
      }
    }
    return nullptr;
  }
  T* delete_elem(T* e) { return delete_elem(e, _cur); }

  // Advances the internal cursor; null (cursor kept) at the last link.
  T* next() { return next(_cur); }
  T* next(UiLink<T>*& cursor) const {
    if (!cursor) {
      if (!listFirst) return nullptr;
      cursor = listFirst;
      return cursor->elem;
    }
    if (!cursor->next) return nullptr;
    cursor = cursor->next;
    return cursor->elem;
  }

  // Frees every link (the objects stay).
  void destroy() {
    UiLink<T>* l = listFirst;
    while (l) {
      UiLink<T>* n = l->next;
      delete l;
      l = n;
    }
    listFirst = listLast = nullptr;
    count = 0;
    _cur = nullptr;
  }
  // The same, and clears the caller's cursor.
  void destroy(UiLink<T>*& cursor) {
    destroy();
    cursor = nullptr;
  }
};
