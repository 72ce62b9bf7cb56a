#include "psm_fault.h"

/* Per thread: a test arms a cut for its own thread, and other threads that use
 * the testable library at the same time (one per slot) are never cut by it. */
static _Thread_local struct {
    int armed;
    int tripped;
    int cut_now; /* the operation admitted last is the one the cut hit */
    uint64_t remaining;
    uint32_t torn_keep;
    uint8_t partial_bits;
    uint32_t cut_length;
    uint64_t writes;
    uint64_t raised_bits;
} fault;

void psm_fault_arm_partial(uint64_t writes_before_cut, uint32_t torn_keep, uint8_t partial_bits)
{
    fault.armed = 1;
    fault.tripped = 0;
    fault.cut_now = 0;
    fault.remaining = writes_before_cut;
    fault.torn_keep = torn_keep;
    fault.partial_bits = partial_bits;
    fault.cut_length = 0;
    fault.writes = 0;
}

void psm_fault_arm(uint64_t writes_before_cut, uint32_t torn_keep)
{
    psm_fault_arm_partial(writes_before_cut, torn_keep, 0);
}

void psm_fault_disarm(void)
{
    fault.armed = 0;
    fault.tripped = 0;
    fault.cut_now = 0;
    fault.cut_length = 0;
    fault.writes = 0;
}

uint64_t psm_fault_writes(void)
{
    return fault.writes;
}

int psm_fault_tripped(void)
{
    return fault.tripped;
}

uint32_t psm_fault_cut_length(void)
{
    return fault.cut_length;
}

uint32_t psm_fault_admit(uint32_t n)
{
    ++fault.writes;
    fault.cut_now = 0;
    if (!fault.armed)
        return n;
    if (fault.remaining > 0) {
        --fault.remaining;
        return n;
    }
    if (fault.tripped)
        return 0;
    fault.tripped = 1;
    fault.cut_now = 1;
    fault.cut_length = n;
    return n ? fault.torn_keep % n : 0;
}

uint8_t psm_fault_torn_program(uint8_t old, uint8_t wanted)
{
    if (!fault.cut_now)
        return old;
    /* Of the bits to clear (set in old, clear in wanted) only the partial ones are. */
    return (uint8_t)(old & (wanted | (uint8_t)~fault.partial_bits));
}

uint8_t psm_fault_torn_erase(uint8_t old)
{
    if (!fault.cut_now)
        return old;
    return (uint8_t)(old | fault.partial_bits);
}

uint64_t psm_fault_raised_bits(void)
{
    return fault.raised_bits;
}

void psm_fault_note_program(uint8_t old, uint8_t wanted)
{
    uint8_t raised = (uint8_t)(wanted & (uint8_t)~old);
    while (raised) {
        fault.raised_bits += raised & 1u;
        raised >>= 1;
    }
}
