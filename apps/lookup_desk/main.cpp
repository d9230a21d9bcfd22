// Smoke program until the dialog exists: shows that the condition stack works.
#include "cond/condition.h"

int main() {
    COND_PushCondition(COND_NORMAL, "lookup_desk: toolkit built, condition stack in %s", "main");
    COND_DumpConditions();
    return 0;
}
