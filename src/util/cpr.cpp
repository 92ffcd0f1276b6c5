// Prompts that take a help key: "?" as the answer shows the key's help text
// and asks again. No coprocess ever answers them in this program.
#include "util/memory.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cstring>

namespace
{

bool is_help_request(const char *p)
{
    return p[0] == '?' && !p[1];
}

char *get_with_help(const char *keyword, const char *prompt, char *(*get)(const char *))
{
    for (;;) {
        char *p = get(prompt);
        if (!is_help_request(p)) return p;
        m_free(p);
        display_online_help(keyword);
    }
}

} // namespace

int cpr_enabled()
{
    return 0;
}

char *cpr_get(const char *keyword, const char *prompt)
{
    return get_with_help(keyword, prompt, tty_get);
}

char *cpr_get_utf8(const char *keyword, const char *prompt)
{
    char *p = cpr_get(keyword, prompt);
    char *utf8 = native_to_utf8(p);
    m_free(p);
    return utf8;
}

char *cpr_get_hidden(const char *keyword, const char *prompt)
{
    return get_with_help(keyword, prompt, tty_get_hidden);
}

int cpr_get_answer_is_yes(const char *keyword, const char *prompt)
{
    for (;;) {
        char *p = tty_get(prompt);
        trim_spaces(p);
        if (is_help_request(p)) {
            m_free(p);
            display_online_help(keyword);
            continue;
        }
        tty_kill_prompt();
        int yes = answer_is_yes(p);
        m_free(p);
        return yes;
    }
}

void cpr_kill_prompt()
{
    tty_kill_prompt();
}
