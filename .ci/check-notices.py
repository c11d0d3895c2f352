#!/usr/bin/python3
"""Checks a binary distribution's notices of the libraries it holds.

  check-notices.py text FILE [RUNTIME]
                                 a THIRD-PARTY.txt (the Windows zip's, the npm
                                 package's) or the page's Licences text; with
                                 RUNTIME (the Windows zip's: Debian's copyright
                                 file of mingw-w64-x86-64-dev), that too in full
  check-notices.py dep5 FILE     the .deb's copyright file

Each is read against Debian's sources of zlib, bzip2 and nettle (under
build/ of the source tree, or M2LK_ZLIB_SOURCE_DIR, M2LK_BZIP2_SOURCE_DIR,
M2LK_NETTLE_SOURCE_DIR): zlib's and bzip2's licences and nettle's notice
word for word, and for a text the LGPL's and GPL's texts in full and where
the sources are. Prints what it checked; exits 1 with what is missing.
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sources = {
    'zlib': os.environ.get('M2LK_ZLIB_SOURCE_DIR', f'{root}/build/zlib-1.2.13.dfsg'),
    'bzip2': os.environ.get('M2LK_BZIP2_SOURCE_DIR', f'{root}/build/bzip2-1.0.8'),
    'nettle': os.environ.get('M2LK_NETTLE_SOURCE_DIR', f'{root}/build/nettle-3.8.1'),
}


def source(library, name):
    with open(f'{sources[library]}/{name}', encoding='utf-8') as f:
        return f.read()


def words(text):
    """The text as its words alone: indents, line breaks and DEP-5's " ." aside."""
    return ' '.join(w for w in text.split() if w != '.')


def between(text, first, last):
    start = text.index(first)
    return text[start:text.index(last, start) + len(last)]


zlib_terms = between(source('zlib', 'LICENSE'), "This software is provided 'as-is'",
                     'altered from any source distribution.')
bzip2_terms = between(source('bzip2', 'LICENSE'), 'Redistribution and use', 'SUCH DAMAGE.')
md5_c = source('nettle', 'md5.c')
nettle_grant = re.sub(r'\n   ', '\n', between(md5_c, 'GNU Nettle is free software', 'licenses/.'))
problems = []


def check_text(path, runtime=None):
    with open(path, encoding='utf-8') as f:
        text = f.read()
    if runtime:
        with open(runtime, encoding='utf-8') as f:
            if f.read().strip() not in text:
                problems.append(f'{path}: not {runtime} in full')
    # Verbatim, as each source gives it.
    for what, want in [('zlib\'s LICENSE', source('zlib', 'LICENSE')),
                       ('bzip2\'s LICENSE', source('bzip2', 'LICENSE')),
                       ('nettle\'s notice (md5.c)', nettle_grant),
                       ('the LGPL, version 3 (COPYING.LESSERv3)', source('nettle', 'COPYING.LESSERv3')),
                       ('the GPL, version 3 (COPYINGv3)', source('nettle', 'COPYINGv3'))]:
        if want.strip() not in text:
            problems.append(f'{path}: not {what} word for word')
    for line in re.findall(r'Copyright \(C\) [^\n]*', md5_c):
        if line not in text:
            problems.append(f'{path}: no "{line}" (md5.c)')
    # Where every source is, so that the statically linked nettle can be changed.
    for want in ['Where the sources are', 'apt-get source zlib bzip2 nettle', 'm2lk\'s own source']:
        if want not in text:
            problems.append(f'{path}: does not say where the sources are ("{want}")')
    return (f'{path}: zlib, bzip2, nettle (LGPL-3+, with the LGPL\'s and GPL\'s texts), where the sources are'
            + (f', {runtime}' if runtime else ''))


def check_dep5(path):
    from debian import copyright
    with open(path, encoding='utf-8') as f:
        c = copyright.Copyright(f, strict=True)
    licences = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
    wanted = {'zlib': ('Zlib', zlib_terms), 'bzip2': ('bzip2-1.0.6', bzip2_terms),
              'nettle': ('LGPL-3+ or GPL-2+', None)}
    for library, (synopsis, terms) in wanted.items():
        directory = os.path.basename(sources[library])
        paragraphs = [p for p in c.all_files_paragraphs()
                      if all(f.startswith(f'build/{directory}/') for f in p.files)]
        if len(paragraphs) != 1:
            problems.append(f'{path}: {len(paragraphs)} Files: paragraphs of build/{directory}/, not one')
            continue
        [p] = paragraphs
        if p.license.synopsis != synopsis:
            problems.append(f'{path}: {library} is under {p.license.synopsis}, not {synopsis}')
        if not p.copyright:
            problems.append(f'{path}: {library} names no copyright holder')
        text = p.license.text or licences.get(synopsis, '')
        if terms and words(terms) not in words(text):
            problems.append(f'{path}: {library}\'s terms are not its LICENSE\'s')
        if library == 'nettle':
            for line in re.findall(r'Copyright \(C\) ([^\n]*)', md5_c):
                if line not in p.copyright:
                    problems.append(f'{path}: nettle\'s Copyright: lacks {line} (md5.c)')
    # Each licence of an expression has its paragraph, and the GNU ones name
    # Debian's copy of their text.
    for synopsis, common in [('LGPL-3+', 'LGPL-3'), ('GPL-2+', 'GPL-2')]:
        text = licences.get(synopsis)
        if text is None:
            problems.append(f'{path}: no License: {synopsis} paragraph')
        elif f'/usr/share/common-licenses/{common}' not in text:
            problems.append(f'{path}: License: {synopsis} does not name /usr/share/common-licenses/{common}')
    return (f'{path}: Files: paragraphs of zlib (Zlib), bzip2 (bzip2-1.0.6), nettle (LGPL-3+ or GPL-2+)')


if not (sys.argv[1:2] == ['text'] and len(sys.argv) in (3, 4) or sys.argv[1:2] == ['dep5'] and len(sys.argv) == 3):
    sys.exit(__doc__)
checked = (check_text if sys.argv[1] == 'text' else check_dep5)(*sys.argv[2:])
if problems:
    sys.exit('\n'.join(problems))
print(checked)
