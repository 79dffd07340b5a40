import "@testing-library/jest-dom/vitest";

// jsdom lays nothing out, so it has no scrolling into view.
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
