-- Kept free for a change made beside this one; it changes nothing.
SELECT 1;
