// Coroutines and g++ 12. Every coroutine call in this code base follows one
// rule, because g++ 12 miscompiles the other forms:
//
//   Build the lambdas and other temporaries that a coroutine call takes as
//   named objects before the co_await. A lambda temporary inside a co_await
//   expression has its captures destroyed twice, and a temporary passed to a
//   coroutine inside co_await is relocated bit by bit, which breaks the
//   strings in it. A co_await inside an if condition or a conditional
//   expression may miscompile too: await into a named result first.
//
// Code that follows the rule says so with "(g++ 12: see core/coro.hpp)".
#pragma once
