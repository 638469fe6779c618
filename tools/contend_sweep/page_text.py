"""Text for contend-sweep's HTML pages: any value escaped, with its control characters
made visible, and the cells and tables every section builds from."""
import html

from . import schema

# Control characters are not text in HTML: a NUL or an ESC read off a file (a run's
# stderr, a host name) would reach the page raw. Each C0 one but tab and newline, and DEL,
# is shown as its Unicode control picture (NUL as U+2400, ESC as U+241B); a C1 one as the
# replacement character.
VISIBLE_CONTROLS = {**{c: 0x2400 + c for c in range(32) if chr(c) not in "\t\n"},
                    0x7F: 0x2421, **{c: 0xFFFD for c in range(0x80, 0xA0)}}


def esc(value):
    """Any text for the page: its control characters made visible, its markup escaped."""
    return html.escape(str(value).translate(VISIBLE_CONTROLS), quote=True)


def num(value, digits=2):
    """A cell: the value as shown, and the exact text its file holds (data-value), so a
    reader (or a test) can match the page against summary.csv."""
    if value is None:
        return '<td class="n">&ndash;</td>'
    shown = "%.*f" % (digits, value) if isinstance(value, float) else str(value)
    return '<td class="n" data-value="%s">%s</td>' % (esc(schema.summary_text(value)),
                                                      esc(shown))


def facts_table(rows):
    return '<table class="facts">%s</table>' % "".join(
        "<tr><th scope=\"row\">%s</th><td>%s</td></tr>" % (esc(k), v) for k, v in rows)


def plain_list(values):
    return ", ".join(esc(v) for v in values) if values else "&ndash;"
