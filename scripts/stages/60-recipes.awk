# The code blocks of a Markdown file, for scripts/stages/60-recipes.sh: fenced ones (``` or ~~~,
# at any indentation, in list items too) and indented ones (four spaces past the text they follow,
# after a blank line). Each block goes into a file of its own in the folder out, named by the line
# its content starts on (LINE.block), and one line per block is printed on standard output, its
# fields separated by the unit separator (\037), since any of them but the first may be empty:
#
#   LINE KIND LANGUAGE PATH MARKER
#
# KIND is "fenced" or "indented"; LANGUAGE and PATH are the first two words after the opening
# fence ("```c ~/app/app.c" is a file to write); MARKER is the text of an HTML comment on the line
# right before the opening fence ("example: needs a device", "run by scripts/stages/40-demo.sh").
#
#   awk -v out=FOLDER -f 60-recipes.awk FILE.md
function indent_of(text) {
    match(text, /^ */)
    return RLENGTH
}
function flush_indented() {
    if (indented_start) {
        # Blank lines at its end belong to no block.
        while (indented_count > 0 && indented_lines[indented_count] ~ /^[ \t]*$/) indented_count--
        file = out "/" indented_start ".block"
        printf "" > file
        for (i = 1; i <= indented_count; i++) print indented_lines[i] > file
        close(file)
        printf "%d\037indented\037\037\037\n", indented_start
    }
    indented_start = 0
    indented_count = 0
}
BEGIN {
    fence = ""; previous = ""; previous_blank = 1; list_indent = -1
    indented_start = 0; indented_count = 0
}
{
    line = $0
    if (fence != "") {
        # Inside a fenced block: its closing fence, or a content line without the fence's indent.
        if (line ~ closing) {
            close(block_file)
            fence = ""
            previous = line; previous_blank = 0
            next
        }
        text = line
        for (i = 0; i < fence_indent && substr(text, 1, 1) == " "; i++) text = substr(text, 2)
        print text > block_file
        next
    }
    blank = (line ~ /^[ \t]*$/)
    indent = indent_of(line)
    # An indented block goes on over blank lines and lines indented as far as it.
    if (indented_start) {
        if (blank || indent >= indented_threshold) {
            indented_lines[++indented_count] = substr(line, indented_threshold + 1)
            previous = line; previous_blank = blank
            next
        }
        flush_indented()
    }
    if (match(line, /^ *(```+|~~~+)/)) {
        fence_indent = indent
        fence = substr(line, RSTART + indent, RLENGTH - indent)
        # Closed by a line of as many of its characters or more, and nothing else.
        closing = "^ *" fence "+ *$"
        info = substr(line, RSTART + RLENGTH)
        sub(/^[ \t]+/, "", info)
        split(info, words, /[ \t]+/)
        marker = ""
        if (match(previous, /^ *<!-- *.* *-->[ \t]*$/)) {
            marker = previous
            sub(/^ *<!-- */, "", marker)
            sub(/ *-->[ \t]*$/, "", marker)
        }
        block_file = out "/" (NR + 1) ".block"
        printf "" > block_file
        printf "%d\037fenced\037%s\037%s\037%s\n", NR + 1, words[1], words[2], marker
        previous = line; previous_blank = 0
        next
    }
    # Lists: a list item's own text is indented past its marker; a line less indented than that,
    # and not an item itself, ends the list.
    if (match(line, /^(   |  | )?([-*+]|[0-9]+[.)])[ \t]+/)) {
        list_indent = RLENGTH
    } else if (!blank && list_indent >= 0 && indent < list_indent) {
        list_indent = -1
    }
    threshold = (list_indent >= 0 ? list_indent : 0) + 4
    if (!blank && previous_blank && indent >= threshold) {
        indented_start = NR
        indented_threshold = threshold
        indented_lines[++indented_count] = substr(line, threshold + 1)
    }
    previous = line; previous_blank = blank
}
END {
    flush_indented()
    if (fence != "") printf "%d\037unclosed\037\037\037\n", NR
}
