import "@testing-library/jest-dom/vitest";

// jsdom lays nothing out, so it has no scrolling into view.
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
// Nor media playback: the player's pause and load do nothing here.
HTMLMediaElement.prototype.pause = () => {};
HTMLMediaElement.prototype.load = () => {};
