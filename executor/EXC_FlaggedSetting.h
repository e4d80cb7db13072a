/*
 * The flagged settings of the command payloads: a setting is applied only
 * when its Set flag is 1, and the flag goes back to 0 once it is applied, so
 * that the sender sees which settings took. Every update function uses these
 * for the settings that cannot be refused; a setting that can be refused
 * keeps its own block, which clears the flag only on success.
 */
#pragma once

#include <cstdint>

/* Stores value into *pTarget when *pbFlag is 1, and clears the flag. */
template <typename T, typename V>
inline void EXC_ApplyFlagged(uint8_t* pbFlag, T* pTarget, V value)
{
    if (*pbFlag != 1) return;
    *pTarget = static_cast<T>(value);
    *pbFlag = 0;
}

/* Runs apply() when *pbFlag is 1, and clears the flag. */
template <typename Fn>
inline void EXC_RunFlagged(uint8_t* pbFlag, Fn apply)
{
    if (*pbFlag != 1) return;
    apply();
    *pbFlag = 0;
}
