"""Every link of the README and of the pages under docs/ leads to a page, and to a heading of it,
that exists: the reference is spread over pages that link to one another by heading."""
import pathlib
import re

from test_console_output import same_on_every_process

pytestmark = same_on_every_process

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def prose(page):
    """The page without its code blocks, whose brackets are no links."""
    return re.sub(r"^```.*?^```", "", page.read_text(), flags=re.M | re.S)


def anchors(page):
    """The anchors of the page's headings, as a Markdown renderer makes them: lower case, without
    punctuation, spaces as hyphens, a repeated one numbered from 1."""
    made, seen = set(), {}
    for heading in re.findall(r"^#+ (.*)$", prose(page), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        made.add(slug if count == 0 else f"{slug}-{count}")
    return made


def test_every_link_between_the_pages_leads_to_a_page_and_heading_that_exist():
    assert len(PAGES) > 1
    broken = []
    for page in PAGES:
        for target in re.findall(r"\]\(([^)\s]+)\)", prose(page)):
            if re.match(r"\w+://", target):
                continue
            path, _, fragment = target.partition("#")
            destination = (page.parent / path).resolve() if path else page
            if not destination.is_file():
                broken.append(f"{page.name}: {target} (no such page)")
            elif fragment and fragment not in anchors(destination):
                broken.append(f"{page.name}: {target} (no such heading)")
    assert not broken, "\n".join(broken)
