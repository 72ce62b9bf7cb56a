#include "psm_fault.h"

static struct {
    int armed;
    int tripped;
    uint64_t remaining;
    uint32_t torn_keep;
    uint64_t writes;
} fault;

void psm_fault_arm(uint64_t writes_before_cut, uint32_t torn_keep)
{
    fault.armed = 1;
    fault.tripped = 0;
    fault.remaining = writes_before_cut;
    fault.torn_keep = torn_keep;
    fault.writes = 0;
}

void psm_fault_disarm(void)
{
    fault.armed = 0;
    fault.tripped = 0;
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

uint32_t psm_fault_admit(uint32_t n)
{
    ++fault.writes;
    if (!fault.armed)
        return n;
    if (fault.remaining > 0) {
        --fault.remaining;
        return n;
    }
    if (fault.tripped)
        return 0;
    fault.tripped = 1;
    return n ? fault.torn_keep % n : 0;
}
