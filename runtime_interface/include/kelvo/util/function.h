#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "kelvo/c/function.h"

namespace kelvo::util {

namespace detail {

// The callable in a record's storage: in place, or behind the address in the
// first word.
template <class F, bool kInline>
F* Target(void* storage) noexcept {
  if constexpr (kInline) {
    return std::launder(static_cast<F*>(storage));
  } else {
    F* heap;
    std::memcpy(&heap, storage, sizeof(heap));
    return heap;
  }
}

// Maps an operation table's invoke entry, void(*)(void* storage, Args...), to
// the call arguments.
template <class Invoke>
struct InvokeSignature;

template <class... Args>
struct InvokeSignature<void (*)(void*, Args...)> {
  template <class F>
  static constexpr bool kInvocable = std::is_invocable_v<F&, Args...>;

  template <class F, bool kInline>
  static void Invoke(void* storage, Args... args) noexcept {
    (*Target<F, kInline>(storage))(args...);
  }
};

template <class Ops>
concept FunctionOps = std::is_same_v<Ops, kelvo_function_service_func_ops_t> ||
                      std::is_same_v<Ops, kelvo_function_rpc_callback_ops_t> ||
                      std::is_same_v<Ops, kelvo_function_executor_task_ops_t>;

}  // namespace detail

// Typed owner of one kelvo_function_base_t record whose ops point at an `Ops`
// table: a service function, an RPC completion callback or an executor task.
//
// A callable of at most 24 bytes (aligned no stricter than a pointer, with a
// non-throwing move) lives inside the record; a larger one lives in a heap
// block whose address fills the first storage word. Move-only. Not
// synchronised: invoke it and destroy it from one thread at a time.
//
// Passing one across the interface: build it, pass Base(), and let it be
// destroyed afterwards; a receiver that keeps the callable takes it over with
// the record constructor, which leaves the passed record empty.
template <detail::FunctionOps Ops>
class Function {
  using Signature = detail::InvokeSignature<decltype(Ops::invoke)>;

 public:
  static constexpr std::size_t kInlineSize = sizeof(kelvo_function_storage_t);

  // True when a callable of type F is stored inside the record.
  template <class F>
  static constexpr bool kStoredInline = sizeof(F) <= kInlineSize &&
                                        alignof(F) <= alignof(kelvo_function_storage_t) &&
                                        std::is_nothrow_move_constructible_v<F>;

  Function() noexcept = default;

  // Stores `f`. May throw what allocating its heap block or moving it throws.
  // The callable itself must not throw when invoked.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Function> &&
             !std::is_convertible_v<F, kelvo_function_base_t*> &&
             Signature::template kInvocable<std::decay_t<F>>)
  Function(F&& f) {  // NOLINT(google-explicit-constructor): callables convert like std::function
    ConstructorImpl<std::decay_t<F>>(std::forward<F>(f));
  }

  // Takes the callable over from a record handed in by the runtime, leaving
  // the record empty. Null gives an empty Function.
  explicit Function(kelvo_function_base_t* record) noexcept {
    if (record != nullptr) {
      TakeOver(*record);
    }
  }

  Function(Function&& other) noexcept { TakeOver(other.base_); }

  Function& operator=(Function&& other) noexcept {
    if (this != &other) {
      Destroy();
      TakeOver(other.base_);
    }
    return *this;
  }

  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  ~Function() { Destroy(); }

  // Calls the callable; only on a non-empty Function.
  template <class... Args>
  void operator()(Args&&... args) const noexcept {
    static_cast<const Ops*>(base_.ops)->invoke(const_cast<kelvo_function_storage_t*>(&base_.storage),
                                               std::forward<Args>(args)...);
  }

  explicit operator bool() const noexcept { return base_.ops != nullptr; }

  bool Empty() const noexcept { return base_.ops == nullptr; }

  // The record, as the record entries take it.
  kelvo_function_base_t* Base() noexcept { return &base_; }
  const kelvo_function_base_t* Base() const noexcept { return &base_; }

 private:
  template <class F>
  struct Impl {
    static constexpr bool kInline = kStoredInline<F>;

    static void Relocate(void* src, void* dst) noexcept {
      if constexpr (!kInline) {
        std::memcpy(dst, src, sizeof(F*));
      } else if constexpr (std::is_trivially_copyable_v<F>) {
        std::memcpy(dst, src, sizeof(F));
      } else {
        F* from = detail::Target<F, true>(src);
        ::new (dst) F(std::move(*from));
        from->~F();
      }
    }

    static void Destroy(void* storage) noexcept {
      if constexpr (!kInline) {
        delete detail::Target<F, false>(storage);
      } else if constexpr (!std::is_trivially_destructible_v<F>) {
        detail::Target<F, true>(storage)->~F();
      }
    }

    static constexpr Ops kOps{&Signature::template Invoke<F, kInline>, &Relocate, &Destroy};
  };

  template <class F, class Arg>
  void ConstructorImpl(Arg&& f) {
    if constexpr (Impl<F>::kInline) {
      ::new (static_cast<void*>(&base_.storage)) F(std::forward<Arg>(f));
    } else {
      F* heap = new F(std::forward<Arg>(f));
      std::memcpy(&base_.storage, &heap, sizeof(heap));
    }
    base_.ops = &Impl<F>::kOps;
  }

  void TakeOver(kelvo_function_base_t& src) noexcept {
    const void* ops = src.ops;
    src.ops = nullptr;
    base_.ops = ops;
    if (ops != nullptr) {
      static_cast<const Ops*>(ops)->relocate(&src.storage, &base_.storage);
    }
  }

  void Destroy() noexcept {
    if (base_.ops != nullptr) {
      const Ops* ops = static_cast<const Ops*>(base_.ops);
      base_.ops = nullptr;
      ops->destroy(&base_.storage);
    }
  }

  kelvo_function_base_t base_{};
};

}  // namespace kelvo::util
